// Reading and closing the message boxes that a test's program shows, so no test waits on a person.
#ifndef TALDRUM_TESTING_TEST_BOXES_WIN32_H_
#define TALDRUM_TESTING_TEST_BOXES_WIN32_H_

#include <windows.h>

#include <string>

namespace taldrum::testing {

/// A message box as shown: a visible window of class "#32770".
struct MessageBoxSeen {
  HWND window = nullptr;  // null: no box was found
  std::string caption;
  std::string text;      // the texts of its static controls, joined
  HICON icon = nullptr;  // the icon it shows; null for none
};

/// The first visible message box of process `process_id`, or of any process when it is 0.
MessageBoxSeen FindMessageBox(DWORD process_id = 0);

/// Presses the box's OK button; returns at once.
void PressOk(HWND box);

}  // namespace taldrum::testing

#endif  // TALDRUM_TESTING_TEST_BOXES_WIN32_H_
