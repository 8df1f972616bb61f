/*
 * Checks the generated systemd unit as text; no systemd is needed to run these tests.
 * QuoteUnitPath is tested first, for paths it accepts and paths it refuses, because
 * SystemdUnitText passes both of its paths through it. The tests after that build whole units and
 * search them for lines, with the directory varied to show how the unit's protections adapt to
 * where the executable lies.
 */
#include "service/systemd_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace taldrum {
namespace {

TEST(SystemdUnit, QuotesPathsForSystemd) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  // Only "%" changes inside the quotes: "100%" becomes "100%%", while "$", blanks and shell
  // characters stay. The last path has sequences of two and three bytes. Its literal is split
  // before "e" because a hex escape takes in every hex digit that follows, so "\x9F" and "e" would
  // otherwise merge.
  const Case cases[] = {
      {"/opt/taldrum/taldrum_service", "\"/opt/taldrum/taldrum_service\""},
      {"/opt/my taldrum/x", "\"/opt/my taldrum/x\""},
      {"/opt/100%/x", "\"/opt/100%%/x\""},
      {"/opt/$HOME/${X}", "\"/opt/$HOME/${X}\""},
      {"/opt/(x) [y] {z} & | ; * ? ! # ~ `", "\"/opt/(x) [y] {z} & | ; * ? ! # ~ `\""},
      {"/opt/Gr\xC3\xBC\xC3\x9F"
       "e/\xE2\x82\xAC",
       "\"/opt/Gr\xC3\xBC\xC3\x9F"
       "e/\xE2\x82\xAC\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteUnitPath(c.path), c.quoted) << c.path;
}

TEST(SystemdUnit, RefusesPathsSystemdCannotTake) {
  struct Case {
    std::string path;
    std::string message;
  };
  // The message shows control characters and bytes from 0x80 up as \xNN, so a newline reads \x0A.
  // Among the byte sequences, a lone C3 ends before its second byte; C0 AF decodes to 0x2F, below
  // the 0x80 that two bytes must reach; ED A0 80 decodes to 0xD800, the first surrogate.
  const Case cases[] = {
      {"relative/x",
       "The path \"relative/x\" cannot be written in a unit file: it is not absolute"},
      {"", "The path \"\" cannot be written in a unit file: it is not absolute"},
      {"/opt/a\nb",
       "The path \"/opt/a\\x0Ab\" cannot be written in a unit file: it holds a "
       "control character"},
      {"/opt/a\tb",
       "The path \"/opt/a\\x09b\" cannot be written in a unit file: it holds a "
       "control character"},
      {"/opt/\x7F",
       "The path \"/opt/\\x7F\" cannot be written in a unit file: it holds a "
       "control character"},
      {"/opt/caf\xE9",
       "The path \"/opt/caf\\xE9\" cannot be written in a unit file: it is not "
       "UTF-8"},
      {"/opt/\xC3", "The path \"/opt/\\xC3\" cannot be written in a unit file: it is not UTF-8"},
      {"/opt/\xC0\xAF",
       "The path \"/opt/\\xC0\\xAF\" cannot be written in a unit file: it is not "
       "UTF-8"},  // overlong "/"
      {"/opt/\xED\xA0\x80",
       "The path \"/opt/\\xED\\xA0\\x80\" cannot be written in a unit file: "
       "it is not UTF-8"},  // surrogate
  };
  for (const Case& c : cases) {
    try {
      QuoteUnitPath(c.path);
      // Reached only when nothing was thrown; without it an accepted path would pass unnoticed,
      // since the comparison sits in the handler.
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// The folder name holds a blank, so the expected ExecStart and ReadWritePaths lines also show that
// both paths are quoted.
TEST(SystemdUnit, RunsWithLeastPrivilegeWritingOnlyBesideTheExecutable) {
  const std::string text = SystemdUnitText("/opt/tal drum/taldrum_service", "/opt/tal drum");
  // The newlines at both ends make each entry match complete lines, and an entry of several lines
  // also fixes their order.
  for (const char* line : {
           "\n[Service]\nType=notify\nExecStart=\"/opt/tal drum/taldrum_service\"\n",
           "\nUser=taldrum\nGroup=taldrum\n",
           "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n",
           "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
           "\nNoNewPrivileges=yes\n",
           "\nProtectSystem=strict\n",
           "\nReadWritePaths=\"/opt/tal drum\"\n",
           "\nProtectHome=yes\n",
           "\nPrivateTmp=yes\n",
           "\nRestrictAddressFamilies=AF_INET AF_UNIX\n",
           "\n[Install]\nWantedBy=multi-user.target\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in:\n" << text;
  }
  // "[Unit]" opens the text, so no newline precedes it and the start is compared directly: 7
  // characters, then 28, then the 5 of "After" make 40.
  EXPECT_EQ(text.substr(0, 40), "[Unit]\nDescription=Taldrum Service\nAfter");
}

TEST(SystemdUnit, RetriesFailuresWithoutGivingUpAndReloadsOnHangUp) {
  const std::string text = SystemdUnitText("/opt/taldrum/taldrum_service", "/opt/taldrum");
  const size_t service = text.find("\n[Service]\n");
  // Stops the test here, because npos is the largest size_t and any limit that was found would
  // count as lying before it.
  ASSERT_NE(service, std::string::npos);
  // The start limit belongs to [Unit]: systemd ignores it, with a warning, in [Service].
  const size_t limit = text.find("\nStartLimitIntervalSec=0\n");
  // Also fails when the limit is missing, as npos is not less than a found position.
  EXPECT_LT(limit, service);
  for (const char* line : {
           "\nRestart=on-failure\n",
           "\nRestartSec=5\n",
           "\nExecReload=/bin/kill -HUP $MAINPID\n",
           "\nUMask=0027\n",
           "\nSyslogIdentifier=taldrum\n",
       }) {
    EXPECT_GT(text.find(line), service) << line << "\nnot in [Service] of:\n" << text;
  }
}

// Where the executable lies decides which of the folders that systemd hides or makes private may
// be: never the executable's own, or the service could not start.
TEST(SystemdUnit, HidesFoldersThatVanishAtTheStopButNotTheExecutables) {
  // `home` is the expected value of ProtectHome, `private_tmp` whether the PrivateTmp line is
  // present, and `hidden` the whole InaccessiblePaths list.
  struct Case {
    const char* directory;
    const char* home;
    bool private_tmp;
    const char* hidden;
  };
  // For "/tmp/taldrum" the PrivateTmp line and the "-/tmp" entry both go, while "-/var/tmp" stays.
  // "/root" and "/tmp" match as the folder itself; "/tmpfoo" does not, because "f" and not "/"
  // follows the prefix.
  const Case cases[] = {
      {"/opt/taldrum", "yes", true, "-/tmp -/var/tmp -/dev/shm"},
      {"/home/ann/taldrum", "read-only", true, "-/tmp -/var/tmp -/dev/shm"},
      {"/root", "read-only", true, "-/tmp -/var/tmp -/dev/shm"},
      {"/run/user/1000/t", "read-only", true, "-/tmp -/var/tmp -/dev/shm"},
      {"/tmp/taldrum", "yes", false, "-/var/tmp -/dev/shm"},
      {"/tmp", "yes", false, "-/var/tmp -/dev/shm"},
      {"/var/tmp/taldrum", "yes", false, "-/tmp -/dev/shm"},
      // Only whole folder names count.
      {"/tmpfoo", "yes", true, "-/tmp -/var/tmp -/dev/shm"},
      {"/homes/taldrum", "yes", true, "-/tmp -/var/tmp -/dev/shm"},
  };
  for (const Case& c : cases) {
    // The directory alone picks the protections; the executable is placed in it to keep the pair
    // consistent.
    const std::string text = SystemdUnitText(std::string(c.directory) + "/t", c.directory);
    EXPECT_NE(text.find(std::string("\nProtectHome=") + c.home + "\n"), std::string::npos)
        << c.directory;
    // The unit omits the line instead of writing "no", so its presence is what gets compared with
    // the flag.
    EXPECT_EQ(text.find("\nPrivateTmp=yes\n") != std::string::npos, c.private_tmp) << c.directory;
    // The newline after the list makes the match exact: an extra folder at the end would fail it.
    EXPECT_NE(text.find(std::string("\nInaccessiblePaths=") + c.hidden + "\n"), std::string::npos)
        << c.directory << ":\n"
        << text;
  }
}

}  // namespace
}  // namespace taldrum
