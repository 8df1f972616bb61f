// The writers' test fixture: a temporary folder and a clock stopped at one moment.
#ifndef TALDRUM_TESTING_LOG_FILES_FIXTURE_H_
#define TALDRUM_TESTING_LOG_FILES_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "core/log_files.h"
#include "testing/test_util.h"

namespace taldrum::testing {

/// Saturday, 14 December 2024, 09:05:07.250 local time, and its log stamp.
inline constexpr DateTime kMoment{2024, 12, 14, 9, 5, 7, 250, 6};
inline constexpr char kStamp[] = "2024.12.14 09:05:07 ";

class LogFilesFixture : public ::testing::Test {
 protected:
  LogFiles MakeFiles(LocaleValues locale = {}) {
    return LogFiles(
        dir_.path(), [] { return kMoment; }, std::move(locale));
  }
  std::string Read(const std::string& name) { return ReadFileBytes(dir_ / name); }

  TempDir dir_;
};

}  // namespace taldrum::testing

#endif  // TALDRUM_TESTING_LOG_FILES_FIXTURE_H_
