/*
 * Checks how a list of strings is kept as one INI section, with entries as values and their
 * positions as keys. The early tests stay in memory: MemIniFile::FromText parses a literal,
 * ReadSectionList or WriteSectionList runs on it, and the result is compared as a list or as
 * ToText's exact bytes. The last two go through real files in a temporary folder, making the same
 * calls in the same order as a settings save. Expected texts use CR LF and a blank line after each
 * section, whatever line ends the input had.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace taldrum {
namespace {

using Lines = std::vector<std::string>;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// In the duplicate case a and A are one name, so ReadSection returns both keys and each lookup
// lands on the later line, giving y twice. A keyless line comes back as an empty key, which finds
// a value only if a line such as "=z" exists.
TEST(SectionListTest, ReadSectionListLooksEveryKeyUpAgain) {
  const struct {
    const char* name;
    const char* text;
    Lines expected;
  } cases[] = {
      {"in order", "[s]\n0=one\n1=two\n", {"one", "two"}},
      {"duplicate key yields its last value twice", "[s]\na=x\nA=y\n", {"y", "y"}},
      {"keyless line yields the empty text", "[s]\nalpha\n", {""}},
      {"keyless line yields the empty key's value", "[s]\nalpha\n=z\n", {"z", "z"}},
      {"empty value kept", "[s]\n5=\n", {""}},
      {"trimmed by the load", "[s]\n2 =  beta  \n", {"beta"}},
      {"last section of the name", "[S]\n0=a\n[s]\n0=b\n", {"b"}},
      {"absent section", "[t]\n0=a\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, ReadSectionList(MemIniFile::FromText(c.text), "s")) << c.name;
  }
}

TEST(SectionListTest, WriteSectionListSkipsBlankLinesAndKeepsIndexes) {
  const struct {
    const char* name;
    Lines lines;
    const char* written;
  } cases[] = {
      {"gap for an empty line", {"alpha", "", "beta"}, "[s]\r\n0=alpha\r\n2=beta\r\n\r\n"},
      {"gap for a blank-only line",
       {"alpha", " \t\x01", "beta"},
       "[s]\r\n0=alpha\r\n2=beta\r\n\r\n"},
      {"entry written with its blanks", {"", "", "  beta  "}, "[s]\r\n2=  beta  \r\n\r\n"},
      {"equals sign inside an entry", {"a=b"}, "[s]\r\n0=a=b\r\n\r\n"},
      {"no non-blank line leaves no section", {"", "  "}, ""},
      {"empty list leaves no section", {}, ""},
  };
  for (const auto& c : cases) {
    // Starting from old=1 shows that the former content goes even when no entry is written in its
    // place.
    MemIniFile ini = MemIniFile::FromText("[s]\nold=1\n");
    WriteSectionList(ini, "s", c.lines);
    EXPECT_EQ(c.written, ini.ToText()) << c.name;
  }
}

// The blanks around beta are written out and vanish when the text is parsed again. The fourth
// entry is stored as "3=a=b" and split at the first equals sign, so its value survives whole.
TEST(SectionListTest, WrittenEntriesReadBackTrimmed) {
  MemIniFile ini = MemIniFile::FromText("");
  WriteSectionList(ini, "only_substrings", {"alpha", "", "  beta  ", "a=b"});
  EXPECT_EQ((Lines{"alpha", "beta", "a=b"}),
            ReadSectionList(MemIniFile::FromText(ini.ToText()), "only_substrings"));
}

// Erasing and then writing appends a new section, so [s] moves behind [t] instead of keeping its
// place.
TEST(SectionListTest, WriteSectionListRebuildsTheSectionAtTheEnd) {
  MemIniFile ini = MemIniFile::FromText("[s]\n0=x\n[t]\nk=1\n");
  WriteSectionList(ini, "s", {"y"});
  EXPECT_EQ("[t]\r\nk=1\r\n\r\n[s]\r\n0=y\r\n\r\n", ini.ToText());
}

TEST(SectionListTest, TwoSectionsOfOneNameWriteIntoTheFirst) {
  MemIniFile ini = MemIniFile::FromText(
      "[only_substrings]\n0=first0\n5=first5\nkeep\n[taldrum]\nport=1\n"
      "[only_substrings]\n0=second0\n");
  EXPECT_EQ(Lines{"second0"}, ReadSectionList(ini, "only_substrings"));

  // The erase removes the second; the writes then find the first and replace or append there.
  WriteSectionList(ini, "only_substrings", {"new0", "new1"});
  // Key 0 is replaced where it stood and key 1 is appended after the keyless line, while 5=first5
  // and keep stay from the first section.
  EXPECT_EQ(
      "[only_substrings]\r\n0=new0\r\n5=first5\r\nkeep\r\n1=new1\r\n\r\n"
      "[taldrum]\r\nport=1\r\n\r\n",
      ini.ToText());
  // Four lines give four entries; keep reads as empty because the section has no empty key.
  EXPECT_EQ((Lines{"new0", "first5", "", "new1"}), ReadSectionList(ini, "only_substrings"));
}

// The settings page's save: four texts, the two lists, then the write-back, on a fresh object.
void SaveAsSettingsPage(const std::string& path, const Lines& ignore, const Lines& only) {
  MemIniFile ini(path);
  ini.WriteString("taldrum", "port", "1514");
  ini.WriteString("taldrum", "buffer", "131072");
  ini.WriteString("taldrum", "file_name_format", "YYYY'\\'MMDD'.txt'");
  ini.WriteString("taldrum", "lang", "english.ini");
  WriteSectionList(ini, "ignore_substrings", ignore);
  WriteSectionList(ini, "only_substrings", only);
  ini.UpdateFile();
}

// The section [TALDRUM] is found by its lower-case name and keeps its header, but the replaced
// line takes the new spelling, so PORT=514 becomes port=1514 in the same place. Both lists move to
// the end in the order they are written.
TEST(SectionListTest, SettingsPageSaveOrder) {
  TempDir dir;
  const std::string path = dir / "taldrum.ini";
  WriteFileBytes(path,
                 "[other]\nx=1\n[only_substrings]\n0=o\n[TALDRUM]\nchange_file_name=60000\n"
                 "PORT=514\nunused=u\n[ignore_substrings]\n0=i\n[zzz]\n");
  SaveAsSettingsPage(path, {"", "drop"}, {"keep"});
  EXPECT_EQ(
      "[other]\r\nx=1\r\n\r\n"
      "[TALDRUM]\r\nchange_file_name=60000\r\nport=1514\r\nunused=u\r\nbuffer=131072\r\n"
      "file_name_format=YYYY'\\'MMDD'.txt'\r\nlang=english.ini\r\n\r\n"
      "[zzz]\r\n\r\n"
      "[ignore_substrings]\r\n1=drop\r\n\r\n"
      "[only_substrings]\r\n0=keep\r\n\r\n",
      ReadFileBytes(path));
}

// Lists without a non-blank entry leave no section, even where one stood before.
TEST(SectionListTest, SettingsPageSaveWithoutFileAndWithEmptyLists) {
  TempDir dir;
  const std::string path = dir / "taldrum.ini";
  WriteFileBytes(path, "[other]\nx=1\n[ignore_substrings]\n0=i\n");
  SaveAsSettingsPage(path, {""}, {});
  EXPECT_EQ(
      "[other]\r\nx=1\r\n\r\n"
      "[taldrum]\r\nport=1514\r\nbuffer=131072\r\nfile_name_format=YYYY'\\'MMDD'.txt'\r\n"
      "lang=english.ini\r\n\r\n",
      ReadFileBytes(path));

  // No file exists at this path: the object starts empty and the save creates the file.
  const std::string fresh = dir / "fresh.ini";
  SaveAsSettingsPage(fresh, {"i"}, {"o"});
  EXPECT_EQ(
      "[taldrum]\r\nport=1514\r\nbuffer=131072\r\nfile_name_format=YYYY'\\'MMDD'.txt'\r\n"
      "lang=english.ini\r\n\r\n"
      "[ignore_substrings]\r\n0=i\r\n\r\n"
      "[only_substrings]\r\n0=o\r\n\r\n",
      ReadFileBytes(fresh));
}

}  // namespace
}  // namespace taldrum
