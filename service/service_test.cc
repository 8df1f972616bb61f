/*
 * Checks the command line parser and the message texts as plain functions, without a service
 * manager or a receiver module. The parser is driven by a table whose rows give arguments and the
 * run and silent flag expected from them. The text tests compare whole strings, so a change in
 * spacing, quoting or line breaks fails them.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taldrum {
namespace {

struct CommandLineCase {
  std::vector<std::string> arguments;
  ServiceRun run;
  bool silent;
};

// The near misses fail IsSwitch at different points: "/installx" and "--install" by length,
// "\\install" by its first character, and "/ install" by length too, as the blank makes it 9
// characters instead of 8.
TEST(ServiceCommandLine, ChoosesTheRunBySwitches) {
  const CommandLineCase cases[] = {
      {{}, ServiceRun::kService, false},
      {{"/install"}, ServiceRun::kInstall, false},
      {{"-INSTALL"}, ServiceRun::kInstall, false},
      {{"-Install"}, ServiceRun::kInstall, false},
      {{"/iNsTaLl"}, ServiceRun::kInstall, false},
      {{"/UNINSTALL"}, ServiceRun::kUninstall, false},
      {{"-uninstall"}, ServiceRun::kUninstall, false},
      // Not switches: no leading character, two dashes, anything after the word, other words.
      {{"install"}, ServiceRun::kService, false},
      {{"--install"}, ServiceRun::kService, false},
      {{"/install:x"}, ServiceRun::kService, false},
      {{"/install "}, ServiceRun::kService, false},
      {{"/ install"}, ServiceRun::kService, false},
      {{"\\install"}, ServiceRun::kService, false},
      {{"/"}, ServiceRun::kService, false},
      {{""}, ServiceRun::kService, false},
      {{"/instal"}, ServiceRun::kService, false},
      {{"/installx"}, ServiceRun::kService, false},
      // Both switches install, in either order.
      {{"/uninstall", "/install"}, ServiceRun::kInstall, false},
      {{"-install", "-uninstall"}, ServiceRun::kInstall, false},
      // SILENT counts only with a run that reports.
      {{"/silent"}, ServiceRun::kService, false},
      {{"/install", "/SILENT"}, ServiceRun::kInstall, true},
      {{"-Silent", "-uninstall"}, ServiceRun::kUninstall, true},
      {{"/install", "--silent"}, ServiceRun::kInstall, false},
      {{"/install", "silent"}, ServiceRun::kInstall, false},
      // Other arguments are ignored.
      {{"foo", "/install", "bar"}, ServiceRun::kInstall, false},
  };
  for (const CommandLineCase& c : cases) {
    // Brackets show where each argument begins and ends in a failure message: "[/install ]"
    // reveals the trailing blank.
    std::string shown;
    for (const std::string& argument : c.arguments) shown += "[" + argument + "]";
    const CommandLine command_line = ParseCommandLine(c.arguments);
    EXPECT_EQ(command_line.run, c.run) << shown;
    EXPECT_EQ(command_line.silent, c.silent) << shown;
  }
}

TEST(ServiceTexts, SystemFailureText) {
  // The scan drops "\n", "\r" and the full stop, then stops at the "s" of "exists"; the line break
  // after the code is the one passed in.
  EXPECT_EQ(SystemFailureText(1073, "The specified service already exists.\r\n", "\r\n"),
            "System Error.  Code: 1073.\r\nThe specified service already exists");
  // Trailing blanks, line breaks and full stops go, in any mix; inner ones stay.
  EXPECT_EQ(SystemFailureText(5, "Access is denied. . \r\n \n", "\r\n"),
            "System Error.  Code: 5.\r\nAccess is denied");
  // The scan stops at the final "y", so the full stop inside is never reached.
  EXPECT_EQ(SystemFailureText(2, "No such file. Really", "\n"),
            "System Error.  Code: 2.\nNo such file. Really");
  // Only 0 is special: a negative code is printed as it is, and an empty description leaves the
  // line break last.
  EXPECT_EQ(SystemFailureText(-1, "", "\n"), "System Error.  Code: -1.\n");
  // With code 0 both the description and the line break are ignored.
  EXPECT_EQ(SystemFailureText(0, "The operation completed successfully.", "\r\n"),
            "A call to an OS function failed");
}

TEST(ServiceTexts, RegistrationFailure) {
  // The failure goes in unaltered, its line break included, and the closing quote follows it
  // directly.
  EXPECT_EQ(InstallFailedText("System Error.  Code: 1073.\r\nThe specified service already exists"),
            "Service \"Taldrum Service\" failed to install with error: \"System Error.  Code: "
            "1073.\r\nThe specified service already exists\"");
  EXPECT_EQ(UninstallFailedText("x"),
            "Service \"Taldrum Service\" failed to uninstall with error: \"x\"");
}

}  // namespace
}  // namespace taldrum
