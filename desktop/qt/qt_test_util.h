// What the Qt window tests share with their main() (qt_test_main.cc).
#ifndef TALDRUM_DESKTOP_QT_QT_TEST_UTIL_H_
#define TALDRUM_DESKTOP_QT_QT_TEST_UTIL_H_

#include <sys/types.h>

#include <string>

namespace taldrum::testing {

/// True when the test process runs in a mount namespace of its own, where it may mount a
/// read-only file system without touching the machine's.
bool HasPrivateMounts();

/// Starts an X server of its own (Xvfb on a free display); its pid, and its display (":N") in
/// `display`; -1 when there is none.
pid_t StartXvfb(std::string& display);

}  // namespace taldrum::testing

#endif  // TALDRUM_DESKTOP_QT_QT_TEST_UTIL_H_
