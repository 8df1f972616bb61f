/*
 * Decides whether a client certificate's fingerprint or names are listed, and reads the setting
 * that picks the verify mode. The TlsPeers constructor sorts entries into fingerprints and names,
 * and the const permission checks then search those two lists in turn. Letter case is folded for
 * ASCII alone, whatever the locale.
 */
#include "core/tls_session.h"

#include <algorithm>

namespace taldrum {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as much of `b` as `a` is long.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<TlsVerify> ParseTlsVerify(std::string_view text) {
  if (EqualIgnoringCase(text, "none")) return TlsVerify::kNone;
  if (EqualIgnoringCase(text, "ca")) return TlsVerify::kCa;
  if (EqualIgnoringCase(text, "name")) return TlsVerify::kName;
  return std::nullopt;
}

TlsPeers::TlsPeers(const std::vector<std::string>& entries, std::vector<std::string>* bad) {
  for (const std::string& entry : entries) {
    if (entry.size() >= 7 && EqualIgnoringCase(std::string_view(entry).substr(0, 7), "SHA256:")) {
      // A malformed fingerprint never falls through to the names, even when `bad` is null.
      if (const std::optional<Sha256> fingerprint = ParseFingerprint(entry)) {
        fingerprints_.push_back(*fingerprint);
      } else if (bad != nullptr) {
        bad->push_back(entry);
      }
    } else if (!entry.empty()) {
      names_.push_back(entry);
    }
  }
}

std::optional<Sha256> TlsPeers::ParseFingerprint(std::string_view entry) {
  if (entry.size() < 7 || !EqualIgnoringCase(entry.substr(0, 7), "SHA256:")) return std::nullopt;
  Sha256 fingerprint{};
  size_t digits = 0;
  for (char c : entry.substr(7)) {
    if (c == ':') continue;
    const int value = HexValue(c);
    // Checked before the write, so a 65th digit cannot reach index 32.
    if (value < 0 || digits >= 64) return std::nullopt;
    // Two digits share a byte, high half first: "1" then "2" gives 0x01, then 0x12.
    fingerprint[digits / 2] = static_cast<uint8_t>(fingerprint[digits / 2] << 4 | value);
    ++digits;
  }
  // Fewer digits would otherwise pass as a fingerprint filled up with zeros.
  if (digits != 64) return std::nullopt;
  return fingerprint;
}

bool TlsPeers::NameMatches(std::string_view name, std::string_view entry) {
  if (name.empty()) return false;
  if (entry.starts_with("*.")) {
    // The star stands for exactly one label, as in certificate name checks.
    const size_t dot = name.find('.');
    // For "router7.example.net" the dot is at 7, and ".example.net" is compared with the entry
    // less its star. A dot at 0 means an empty first label, which the star does not cover.
    return dot != std::string_view::npos && dot > 0 &&
           EqualIgnoringCase(name.substr(dot), entry.substr(1));
  }
  return EqualIgnoringCase(name, entry);
}

bool TlsPeers::FingerprintPermitted(const Sha256& fingerprint) const {
  return std::find(fingerprints_.begin(), fingerprints_.end(), fingerprint) != fingerprints_.end();
}

bool TlsPeers::NamePermitted(const std::vector<std::string>& dns_names,
                             std::string_view common_name) const {
  const auto matches = [&](std::string_view name) {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const std::string& entry) { return NameMatches(name, entry); });
  };
  // A certificate that names its subject alternative names means those alone, as RFC 6125 asks.
  if (!dns_names.empty()) return std::any_of(dns_names.begin(), dns_names.end(), matches);
  // An empty common name matches no entry, so a certificate without any name is refused here.
  return matches(common_name);
}

}  // namespace taldrum
