// The names and fingerprints of [tls_peers], the same on every platform.
#include "core/tls_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taldrum {
namespace {

TEST(TlsPeersTest, NamesMatchWholeOrByOneWildcardLabel) {
  struct Case {
    const char* name;
    const char* entry;
    bool matches;
  };
  // The row ".example.net" would match if only the part from the dot on were compared; its empty
  // first label is what refuses it. "router7" has no dot at all, so no wildcard can fit it.
  const Case cases[] = {
      {"router7.example.net", "router7.example.net", true},
      {"Router7.Example.NET", "router7.example.net", true},
      {"router7.example.net", "*.example.net", true},
      {"a.b.example.net", "*.example.net", false},  // the star is one label
      {"example.net", "*.example.net", false},
      {".example.net", "*.example.net", false},
      {"router7.example.net", "router7.example", false},
      {"", "", false},
      {"router7", "*.router7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TlsPeers::NameMatches(c.name, c.entry), c.matches) << c.name << " / " << c.entry;
  }
}

TEST(TlsPeersTest, FingerprintsParseWithOrWithoutColonsInAnyCase) {
  // The letters are lower case in the first half and upper case in the second, so one string
  // covers both.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  std::string colons;
  // Puts a colon before each pair of digits but the first, as in "00:11:22".
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  const std::optional<Sha256> plain = TlsPeers::ParseFingerprint("SHA256:" + hex);
  // An ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 0x00);
  EXPECT_EQ((*plain)[31], 0xff);
  EXPECT_EQ(TlsPeers::ParseFingerprint("sha256:" + colons), plain);
  EXPECT_FALSE(TlsPeers::ParseFingerprint("SHA256:" + hex.substr(2)));  // too short
  EXPECT_FALSE(TlsPeers::ParseFingerprint("SHA256:" + hex + "00"));     // too long
  // Still 64 characters long, so it is the "g" that gets it refused and not the length.
  EXPECT_FALSE(TlsPeers::ParseFingerprint("SHA256:" + hex.substr(1) + "g"));
  EXPECT_FALSE(TlsPeers::ParseFingerprint("SHA1:" + hex));

  std::vector<std::string> bad;
  // One entry for each way through the constructor: a fingerprint, a malformed one that goes to
  // `bad`, and a name.
  const TlsPeers peers({"SHA256:" + colons, "SHA256:12", "*.example.net"}, &bad);
  EXPECT_EQ(bad, std::vector<std::string>{"SHA256:12"});
  EXPECT_TRUE(peers.FingerprintPermitted(*plain));
  EXPECT_FALSE(peers.FingerprintPermitted(Sha256{}));
  // Subject alternative names, when there are any, are the certificate's names: the common name
  // then counts for nothing.
  EXPECT_TRUE(peers.NamePermitted({}, "a.example.net"));
  // One matching name among several is enough, and "x" matches no entry, so the common name cannot
  // be what passed.
  EXPECT_TRUE(peers.NamePermitted({"other.org", "a.example.net"}, "x"));
  EXPECT_FALSE(peers.NamePermitted({"other.org"}, "a.example.net"));
}

TEST(TlsPeersTest, VerifyModesAreNamedInAnyCaseAndNothingElse) {
  EXPECT_EQ(ParseTlsVerify("none"), TlsVerify::kNone);
  EXPECT_EQ(ParseTlsVerify("CA"), TlsVerify::kCa);
  EXPECT_EQ(ParseTlsVerify("Name"), TlsVerify::kName);
  // One letter more than a valid mode: the whole text must match, not just its beginning.
  EXPECT_EQ(ParseTlsVerify("names"), std::nullopt);
  EXPECT_EQ(ParseTlsVerify(""), std::nullopt);
}

}  // namespace
}  // namespace taldrum
