/*
 * Finds a dialog among the top-level windows, then reads its caption, text and icon by walking its
 * child windows. Both walks are Win32 enumerations whose callbacks get their result object through
 * the LPARAM.
 */
#include "testing/test_boxes-win32.h"

#include <cstring>

namespace taldrum::testing {

namespace {

struct Search {
  DWORD process_id;
  HWND found = nullptr;
};

BOOL CALLBACK FindBox(HWND window, LPARAM search_address) {
  auto* search = reinterpret_cast<Search*>(search_address);
  char class_name[64];
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  if ((search->process_id == 0 || process == search->process_id) &&
      ::GetClassNameA(window, class_name, sizeof class_name) > 0 &&
      std::strcmp(class_name, "#32770") == 0 && ::IsWindowVisible(window)) {
    search->found = window;
    // FALSE ends the enumeration, so the first match stays.
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK ReadStatic(HWND child, LPARAM box_address) {
  auto* box = reinterpret_cast<MessageBoxSeen*>(box_address);
  char class_name[64];
  if (::GetClassNameA(child, class_name, sizeof class_name) == 0 ||
      ::lstrcmpiA(class_name, "Static") != 0) {
    return TRUE;
  }
  // The mask strips other style bits such as SS_NOTIFY before the type is compared; an icon
  // control adds no text.
  if ((::GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    box->icon = reinterpret_cast<HICON>(::SendMessageA(child, STM_GETICON, 0, 0));
    return TRUE;
  }
  char text[4096];
  if (::GetWindowTextA(child, text, sizeof text) > 0) box->text += text;
  return TRUE;
}

}  // namespace

MessageBoxSeen FindMessageBox(DWORD process_id) {
  Search search{process_id};
  ::EnumWindows(&FindBox, reinterpret_cast<LPARAM>(&search));
  MessageBoxSeen box;
  box.window = search.found;
  if (box.window == nullptr) return box;
  char caption[256] = "";
  ::GetWindowTextA(box.window, caption, sizeof caption);
  box.caption = caption;
  ::EnumChildWindows(box.window, &ReadStatic, reinterpret_cast<LPARAM>(&box));
  return box;
}

// Posts the WM_COMMAND that a click on the button would cause; posting does not wait for the box's
// thread to handle it.
void PressOk(HWND box) {
  ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
}

}  // namespace taldrum::testing
