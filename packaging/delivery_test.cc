// What a new user is handed must say what it claims: the shipped settings file and the README's
// settings example, read through the settings object as the receiver reads them, and the README's
// worked file name examples, which must be the paths the receiver writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_files.h"
#include "core/settings.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ReadFileBytes;

const std::string kSource = TALDRUM_SOURCE_DIR;

// The lines of README.md after the line `marker`, up to the end of the file.
std::vector<std::string> ReadmeLinesAfter(const std::string& marker) {
  std::istringstream readme(ReadFileBytes(kSource + "/README.md"));
  std::vector<std::string> lines;
  bool found = false;
  for (std::string line; std::getline(readme, line);) {
    if (found) lines.push_back(line);
    if (line == marker) found = true;
  }
  EXPECT_TRUE(found) << "README.md has no line " << marker;
  return lines;
}

// The README's settings example: the ```ini block that follows its marker.
std::string ReadmeSettingsExample() {
  std::string block;
  bool inside = false;
  for (const std::string& line :
       ReadmeLinesAfter("<!-- packaging/delivery_test.cc reads the example below. -->")) {
    if (!inside) {
      inside = line == "```ini";
      continue;
    }
    if (line == "```") return block;
    block += line + "\n";
  }
  ADD_FAILURE() << "no ```ini block after the marker";
  return block;
}

struct Claims {
  int32_t port;
  int32_t buffer;
  std::string file_name_format;
  std::vector<std::string> taldrum_keys;
  std::vector<std::string> only_substrings;
  std::vector<std::string> ignore_substrings;
};

// Every value as the receiver reads it. The defaults given to the reads are none that a file may
// claim, so an unreadable value shows. A comment after a value becomes part of it, one after a
// header keeps the header from opening its section (the line becomes a keyless line, key ""), so
// both show here too.
void ExpectClaims(const MemIniFile& settings, const Claims& claims) {
  EXPECT_EQ(settings.ReadInteger("taldrum", "port", INT32_MIN), claims.port);
  EXPECT_EQ(settings.ReadInteger("taldrum", "buffer", INT32_MIN), claims.buffer);
  EXPECT_EQ(settings.ReadString("taldrum", "file_name_format", "absent"), claims.file_name_format);
  EXPECT_EQ(settings.ReadSection("taldrum"), claims.taldrum_keys);
  EXPECT_EQ(ReadSectionList(settings, "only_substrings"), claims.only_substrings);
  EXPECT_EQ(ReadSectionList(settings, "ignore_substrings"), claims.ignore_substrings);
}

TEST(ShippedSettings, SayWhatTheirCommentsClaim) {
  const std::string shipped = kSource + "/packaging/taldrum.ini";
  ASSERT_TRUE(testing::FileExists(shipped));
  SCOPED_TRACE(shipped);
  ExpectClaims(MemIniFile(shipped),
               {514, 8192, "%\\yyyymmdd'.log'", {"port", "buffer", "file_name_format"}, {}, {}});
}

TEST(ShippedSettings, ReadmeExampleParsesToWhatItSays) {
  const std::string example = ReadmeSettingsExample();
  SCOPED_TRACE(example);
  ExpectClaims(MemIniFile::FromText(example),
               {514,
                8192,
                "%\\yyyymmdd'.log'",
                {"port", "buffer", "file_name_format"},
                {"error", "warning"},
                {"debug"}});
}

// The rows of the README's table of worked examples: `pattern` | `path`, for a message that
// 192.168.0.7 sends at 09:05:30 on Thursday 17 December 2026, to the package's folder.
TEST(ShippedSettings, ReadmeWorkedExamplesAreThePathsWritten) {
  DateTime moment;
  moment.year = 2026, moment.month = 12, moment.day = 17, moment.day_of_week = 4;
  moment.hour = 9, moment.minute = 5, moment.second = 30;
  LogFiles files("/opt/taldrum/", [&] { return moment; }, LocaleValues{});
  int rows = 0;
  for (const std::string& line :
       ReadmeLinesAfter("<!-- packaging/delivery_test.cc checks the paths below. -->")) {
    if (line.rfind("| `", 0) != 0) {
      if (rows > 0) break;  // the end of the table
      continue;             // what comes before its rows
    }
    // The first two code spans of the row: the pattern and the path.
    std::vector<std::string> spans;
    for (size_t open = line.find('`'); open != std::string::npos && spans.size() < 2;) {
      const size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      spans.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
    ASSERT_EQ(spans.size(), 2u) << line;
    files.FileNameFormat = spans[0];
    EXPECT_EQ(files.MessageFilePath("192.168.0.7", moment), spans[1]) << line;
    ++rows;
  }
  EXPECT_GE(rows, 2);
}

}  // namespace
}  // namespace taldrum
