// A file that cannot be removed: another program holds it open without sharing its deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/retention.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

// Two files 30 days old meet a cut-off of 7 days while one of them is held open, so one removal
// fails and the other succeeds. The checks cover both counters, the reported path and the folder
// that the successful removal emptied.
TEST(RetentionWin32, FilesThatCannotBeRemovedAreCountedWithTheFirstReason) {
  testing::TempDir dir;
  for (const char* name : {"1.2.3.4\\20241101.log", "5.6.7.8\\20241101.log"}) {
    testing::WriteFileBytes(dir / name, "x");
    std::filesystem::last_write_time(
        dir / name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  }
  RetentionPass pass;
  {
    const testing::UnreadableFile held(dir / "1.2.3.4\\20241101.log");
    const std::atomic<bool> stop{false};
    pass =
        RemoveOldMessageFiles(dir.path(), FileNameShape("%\\yyyymmdd'.log'", {}),
                              std::chrono::system_clock::now() - std::chrono::hours(24 * 7), stop);
  }
  EXPECT_EQ(1u, pass.removed);
  EXPECT_EQ(1u, pass.failed);
  // Only the path and the colon are compared, because the rest is the system's own message text.
  EXPECT_EQ(0u, pass.first_failure.rfind(dir / "1.2.3.4\\20241101.log: ", 0)) << pass.first_failure;
  EXPECT_TRUE(testing::FileExists(dir / "1.2.3.4\\20241101.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "5.6.7.8"));
}

}  // namespace
}  // namespace taldrum
