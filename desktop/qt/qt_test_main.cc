// main() of the window tests: a mount namespace of their own (when root), an X server of their
// own (Xvfb, or the offscreen platform where there is none), one QApplication.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/qt/qt_test_util.h"

namespace taldrum::testing {

namespace {

bool private_mounts = false;

}  // namespace

// Xvfb picks a free display itself (-displayfd), so parallel test runs never collide.
pid_t StartXvfb(std::string& display_name) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string display;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  if (display.empty()) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  display_name = ":" + display;
  return pid;
}

bool HasPrivateMounts() { return private_mounts; }

// The last: the weak-pointer count block that QTabWidget takes for its tab bar as focus proxy
// (QWidget::setFocusProxy) is reported after the search page's window tests, 16 bytes once per
// window, with no widget of ours left behind. Qt's frames carry no frame pointers, so the leak
// checker's quick stack ends in the Qt routine that allocated it, and only that can be named.
const char kLeakSuppressions[] =
    "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\n"
    "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";

}  // namespace taldrum::testing

// The leak checker of sanitizer builds reads this list.
extern "C" const char* __lsan_default_suppressions() {
  return taldrum::testing::kLeakSuppressions;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // needs no window system
  // Still one thread here, as unshare() wants; mounts made later stay inside this process.
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    taldrum::testing::private_mounts = true;
  }
  pid_t xvfb = -1;
  if (!getenv("QT_QPA_PLATFORM")) {
    std::string display;
    xvfb = taldrum::testing::StartXvfb(display);
    if (xvfb >= 0) setenv("DISPLAY", display.c_str(), 1);
    if (xvfb < 0) {
      std::fprintf(stderr, "Xvfb not available: the windows run on the offscreen platform\n");
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
  }
  int result;
  {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Taldrum Application");
    result = RUN_ALL_TESTS();
  }
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return result;
}
