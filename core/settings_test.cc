/*
 * Pins down the settings text format through MemIniFile's public calls: how text is read, which
 * numbers are accepted, where edits land and which bytes are written back. The first tests build
 * their objects from literals with FromText() and need no disk; the fixture at the end works in a
 * temporary folder to cover loading by path and UpdateFile(). Written output is compared as one
 * whole string, so a change in line order, line ends or the empty line after a section makes a
 * test fail.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>

#include "core/error.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// The names in a folder, sorted, one per line: shows temporary files left behind.
std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so without the sort a folder with several files could
  // give a different text on each run.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out;
}

// No case's text holds this string, so getting it back means the key was not found. That keeps an
// absent key apart from a present but empty one: "k=" must give "".
constexpr char kDefault[] = "<default>";

// A literal with embedded NULs, all of it.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the NUL the compiler adds at the end, so N - 1 keeps just the written bytes.
  // "[s]\nk=ab\0c\nj=2\n" gives 15 of them; a string built from the pointer alone would stop after
  // the 8 before the embedded NUL.
  return std::string(s, N - 1);
}

struct ReadCase {
  const char* name;
  // Owns its bytes, unlike the other fields, because rows made with Bytes() hold NULs and come
  // from a temporary string.
  std::string text;
  const char* section;
  const char* key;
  const char* expected;
};

TEST(MemIniFileTest, ReadsBySyntax) {
  // Some texts appear in two rows, each asking for another key. With "[s]" followed by "[S]", j
  // gives 2 but k gives the default: the later section hides the earlier one and is not merged
  // with it. In the UTF-16 row the text ends at the NUL after "[", so no header is ever complete.
  // Its digit 1 is spelt \x31 because "\0" followed by "1" would be read as the single octal
  // escape \01.
  const ReadCase cases[] = {
      {"blanks and case", "[ taldrum ]\r\nPORT = 1514\r\n", "taldrum", "port", "1514"},
      {"section case", "[ONLY_SUBSTRINGS]\n0=a\n", "only_substrings", "0", "a"},
      {"last line of a key", "[taldrum]\nport=5\nport=6\n", "taldrum", "port", "6"},
      {"last section of a name", "[s]\nk=1\nj=1\n[S]\nj=2\n", "s", "k", kDefault},
      {"last section's key", "[s]\nk=1\nj=1\n[S]\nj=2\n", "s", "j", "2"},
      {"lone CR", "[s]\rk=7\rj=8", "s", "k", "7"},
      {"mixed line ends", "[s]\r\na=1\rb=2\nc=3\r\n\rd=4", "s", "c", "3"},
      {"mixed line ends, last", "[s]\r\na=1\rb=2\nc=3\r\n\rd=4", "s", "d", "4"},
      {"LF CR is two line ends", "[s]\n\rk=1", "s", "k", "1"},
      {"control bytes trimmed", "\t[\ts\x01]\x1f\n\x01k\t=\tv v\x02\n", "s", "k", "v v"},
      {"comment line", "[s]\n;k=1\n  ; k=2\n", "s", "k", kDefault},
      {"semicolon inside a value", "[s]\nk=1514 ; syslog\n", "s", "k", "1514 ; syslog"},
      {"comment before section", "; head\n[s]\nk=1\n", "s", "k", "1"},
      {"lines before the first section", "k=1\n[s]\n", "s", "k", kDefault},
      {"empty section name", "k=0\n[]\nk=1\n", "", "k", "1"},
      {"blank section name", "[  ]\nk=1\n", "", "k", "1"},
      {"inner blanks kept", "[my  section]\nk=1\n", "my  section", "k", "1"},
      {"value with further =", "[s]\nk = a=b = c\n", "s", "k", "a=b = c"},
      {"quotes are text", "[s]\nk=\"q\"\n", "s", "k", "\"q\""},
      {"empty value is present", "[s]\nk=\n", "s", "k", ""},
      {"empty key", "[s]\n=x\n", "s", "", "x"},
      {"keyless line not found by its text", "[s]\nalpha\n", "s", "alpha", kDefault},
      {"keyless line not found by the empty key", "[s]\nalpha\n", "s", "", kDefault},
      {"header with comment is a keyless line", "[o]\nk=1\n[taldrum] ; main\nport=9\n", "o", "port",
       "9"},
      {"header with comment opens nothing", "[o]\nk=1\n[taldrum] ; main\nport=9\n", "taldrum",
       "port", kDefault},
      {"header with comment before any section", "[taldrum] ; main\nport=9\n", "taldrum", "port",
       kDefault},
      {"unclosed bracket", "[a]\n[s\nk=1\n", "a", "k", "1"},
      {"NUL ends the text", Bytes("[s]\nk=ab\0c\nj=2\n"), "s", "k", "ab"},
      {"nothing after NUL", Bytes("[s]\nk=ab\0c\nj=2\n"), "s", "j", kDefault},
      {"UTF-8 BOM hides the first header", "\xEF\xBB\xBF[taldrum]\r\nport=1\r\n[x]\r\ny=2\r\n",
       "taldrum", "port", kDefault},
      {"UTF-8 BOM, next section", "\xEF\xBB\xBF[taldrum]\r\nport=1\r\n[x]\r\ny=2\r\n", "x", "y",
       "2"},
      {"UTF-16 reads empty", Bytes("\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0\x31\0"), "s", "k", kDefault},
      {"absent section", "[s]\nk=1\n", "t", "k", kDefault},
  };
  for (const auto& c : cases) {
    MemIniFile ini = MemIniFile::FromText(c.text);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
    // which row it was.
    EXPECT_EQ(c.expected, ini.ReadString(c.section, c.key, kDefault)) << c.name;
  }
}

TEST(MemIniFileTest, ParsesIntegers) {
  const struct {
    const char* value;
    // nullopt is needed beside the number because 0 and -1 are valid results. Hex is taken as a
    // 32-bit pattern before the sign applies, so "$FFFFFFFF" is -1 and "-$FFFFFFFF" is 1, while
    // decimal 2147483648 is refused as out of range. Leading zeros do not count towards the 32
    // bits: "$000000005EE" is 1518, but "$100000000" needs a 33rd bit.
    std::optional<int32_t> expected;
  } cases[] = {
      {"1514", 1514},
      {"0x5EE", 1518},
      {"0X5ee", 1518},
      {"$5EE", 1518},
      {"x5EE", 1518},
      {"X5EE", 1518},
      {"$000000005EE", 1518},
      {"-1", -1},
      {"+5", 5},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$7FFFFFFF", INT32_MAX},
      {"-$80000000", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"1514 ; syslog", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1 2", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"-0x", std::nullopt},
      {"$-5", std::nullopt},
      {"0x5G", std::nullopt},
      {"00x5", std::nullopt},
      {"1e3", std::nullopt},
      {"5h", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, MemIniFile::ParseInteger(c.value)) << '"' << c.value << '"';
  }
}

TEST(MemIniFileTest, ReadsIntegersWithDefault) {
  MemIniFile ini = MemIniFile::FromText(
      "[taldrum]\nport=0x5EE\nbuffer=99999999999\nempty=\ncomment=1514 ; syslog\nneg=-1\n");
  EXPECT_EQ(1518, ini.ReadInteger("taldrum", "PORT", 514));
  // A number too large for 32 bits gives the default, not the nearest limit; the text itself stays
  // readable through ReadString().
  EXPECT_EQ(8192, ini.ReadInteger("taldrum", "buffer", 8192));
  EXPECT_EQ("99999999999", ini.ReadString("taldrum", "buffer", "131072"));
  EXPECT_EQ(514, ini.ReadInteger("taldrum", "empty", 514));
  EXPECT_EQ(514, ini.ReadInteger("taldrum", "comment", 514));
  // -1 is an ordinary value here and must not be mistaken for a failed conversion.
  EXPECT_EQ(-1, ini.ReadInteger("taldrum", "neg", 514));
  EXPECT_EQ(0, ini.ReadInteger("taldrum", "absent", 0));
  EXPECT_EQ(7, ini.ReadInteger("nowhere", "port", 7));
}

TEST(MemIniFileTest, ListsKeysWithDuplicatesAndKeylessLines) {
  MemIniFile ini = MemIniFile::FromText("[s]\na=x\nA=y\nalpha\n=z\n b = 1\n[t]\n");
  // The keyless "alpha" and the empty key of "=z" both show as "", so a caller cannot tell them
  // apart from this list.
  EXPECT_EQ((std::vector<std::string>{"a", "A", "", "", "b"}), ini.ReadSection("S"));
  EXPECT_EQ(std::vector<std::string>{}, ini.ReadSection("t"));
  // An absent section looks the same as one without lines.
  EXPECT_EQ(std::vector<std::string>{}, ini.ReadSection("absent"));
}

TEST(MemIniFileTest, WriteStringAppendsOrReplacesInPlace) {
  MemIniFile ini = MemIniFile::FromText("[s]\nk=1\nx=0\nK=2\ny=3\nalpha\n[t]\nj=1\n");
  ini.WriteString("S", "k", "9");      // the last "k" line, now spelt "k"
  ini.WriteString("s", "new", "n");    // appended to the section
  ini.WriteString("s", "", "e");       // a keyless line is no empty key
  ini.WriteString("u", "Key", "v");    // a new section at the end, spelt as asked
  ini.WriteString("t", " j ", " w ");  // not trimmed: no match for "j", written as given
  // New lines go after the section's last line, keyless or not, and before the empty line that
  // closes it. The first "k=1" stays in the text although lookups no longer reach it.
  EXPECT_EQ(
      "[s]\r\nk=1\r\nx=0\r\nk=9\r\ny=3\r\nalpha\r\nnew=n\r\n=e\r\n\r\n"
      "[t]\r\nj=1\r\n j = w \r\n\r\n"
      "[u]\r\nKey=v\r\n\r\n",
      ini.ToText());
  EXPECT_EQ(" w ", ini.ReadString("t", " j ", ""));
  EXPECT_EQ("1", ini.ReadString("t", "j", ""));
  // The next load trims what was written, so the later line wins.
  EXPECT_EQ("w", MemIniFile::FromText(ini.ToText()).ReadString("t", "j", ""));
}

TEST(MemIniFileTest, WriteStringGoesToTheLastSectionOfAName) {
  MemIniFile ini = MemIniFile::FromText("[s]\nk=1\n[S]\nk=2\n");
  ini.WriteString("s", "k", "3");
  // The header keeps its own spelling "[S]" although the write asked for "s".
  EXPECT_EQ("[s]\r\nk=1\r\n\r\n[S]\r\nk=3\r\n\r\n", ini.ToText());
}

TEST(MemIniFileTest, EraseSectionRemovesTheLastOccurrence) {
  MemIniFile ini = MemIniFile::FromText("[s]\nk=1\n[t]\nj=1\n[S]\nk=2\n");
  ini.EraseSection("absent");
  ini.EraseSection("s");
  EXPECT_EQ("[s]\r\nk=1\r\n\r\n[t]\r\nj=1\r\n\r\n", ini.ToText());
  // With "[S]" gone, the name must lead to the earlier "[s]" again; an index that merely dropped
  // the name would give "" here.
  EXPECT_EQ("1", ini.ReadString("s", "k", ""));
  ini.EraseSection("S");
  // By now no section of that name is left, so this call must change nothing.
  ini.EraseSection("s");
  EXPECT_EQ("[t]\r\nj=1\r\n\r\n", ini.ToText());
}

TEST(MemIniFileTest, WrittenSyntax) {
  EXPECT_EQ("", MemIniFile::FromText("").ToText());
  // Comments and lines before the first header are not kept, so saving such a file loses them.
  EXPECT_EQ("", MemIniFile::FromText("; only a comment\nk=1\n").ToText());
  // The "=" is what separates an empty key from a keyless line in the written text: "=x" keeps it,
  // "alpha" gets none.
  EXPECT_EQ("[]\r\n\r\n[s]\r\nalpha\r\n=x\r\n\r\n",
            MemIniFile::FromText("[ ]\n[ s ]\n  alpha  \n = x \n").ToText());
}

// The files the settings object reads and writes, in a real temporary folder.
class MemIniFileFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Uses dir_, so it must stay declared after it: members are initialised in the order of their
  // declaration.
  std::string path_ = dir_ / "taldrum.ini";
};

TEST_F(MemIniFileFileTest, MissingOrNonFileGivesAnEmptyObject) {
  // A regular file, so that "plain/taldrum.ini" below is a path that runs through something that
  // is no folder.
  WriteFileBytes(dir_ / "plain", "x");
  std::filesystem::create_directory(dir_ / "folder.ini");
  for (const std::string& path :
       {path_, std::string(), dir_ / "folder.ini", dir_ / "plain/taldrum.ini"}) {
    MemIniFile ini(path);
    EXPECT_EQ("", ini.ToText()) << path;
    EXPECT_EQ(514, ini.ReadInteger("taldrum", "port", 514)) << path;
    EXPECT_EQ("english.ini", ini.ReadString("taldrum", "lang", "english.ini")) << path;
    EXPECT_EQ(path, ini.FileName());
  }
}

TEST_F(MemIniFileFileTest, UpdateFileRoundTrip) {
  // Mixes CR LF with lone LF and leaves the last header without a line end; the rewrite has to
  // bring all of it to one form.
  WriteFileBytes(path_,
                 "; settings\r\nstray=1\r\n\r\n[ taldrum ]\r\nport = 1514\r\n\r\n; note\r\n"
                 "file_name_format = YYYY'\\'MMDD'.txt'\n[only_substrings]\nalpha\n0 = beta\n"
                 "[ignore_substrings]");
  MemIniFile ini(path_);
  ini.UpdateFile();
  const std::string expected =
      "[taldrum]\r\nport=1514\r\nfile_name_format=YYYY'\\'MMDD'.txt'\r\n\r\n"
      "[only_substrings]\r\nalpha\r\n0=beta\r\n\r\n"
      "[ignore_substrings]\r\n\r\n";
  EXPECT_EQ(expected, ReadFileBytes(path_));
  // Replacing the file must leave nothing else behind in the folder.
  EXPECT_EQ("taldrum.ini\n", Listing(dir_.path()));
  // A second round changes nothing.
  MemIniFile(path_).UpdateFile();
  EXPECT_EQ(expected, ReadFileBytes(path_));
}

}  // namespace
}  // namespace taldrum
