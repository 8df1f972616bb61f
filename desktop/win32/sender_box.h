// The sender pages on Win32: a sender's box, a window of its own that paints the lines its
// record keeps (desktop/log_view.h), and its page with the find bar.
#ifndef TALDRUM_DESKTOP_WIN32_SENDER_BOX_H_
#define TALDRUM_DESKTOP_WIN32_SENDER_BOX_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/sender_tabs.h"
#include "desktop/win32/win32_controls.h"

namespace taldrum {

/// A sender's box: paints the lines of its record, so that appending costs nothing and painting
/// only the lines in view, and forwards the user's scrolling, selecting, keys and menu to
/// SenderTabs.
class SenderBox {
 public:
  SenderBox(SenderTabs& tabs, int index, HWND parent, HFONT font);
  ~SenderBox();
  SenderBox(const SenderBox&) = delete;
  SenderBox& operator=(const SenderBox&) = delete;

  HWND Handle() const { return window_; }
  /// Shows the record's lines and place anew.
  void Refresh();
  /// The lines in view at the last layout, top to bottom.
  const BoxLayout& Layout() const { return geometry_.Layout(); }
  /// The box's window procedure (OwnerProc).
  LRESULT HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l);

 private:
  void LayOut();
  void PaintBuffered();
  /// A scroll bar request (SB_LINEUP, ...).
  void Scroll(int request);
  /// The left button's presses, drags and release: they select lines.
  void Mouse(UINT message, WPARAM w, LPARAM l);
  void ShowContextMenu(LPARAM where);

  SenderTabs& tabs_;
  int index_;
  HWND window_ = nullptr;
  HFONT font_;
  int row_height_ = 13;
  BoxGeometry geometry_;
  bool selecting_ = false;  // the left button is down
  SCROLLINFO bar_{};          // as last set
};

/// A sender's page: the box over the page, and the find bar under it while it shows.
class SenderPage {
 public:
  /// Makes record `index`'s page inside the tab control, hidden, and names its windows.
  SenderPage(SenderTabs& tabs, int index, HWND tab_control, HFONT font, ControlNames& names);
  /// Destroys the page with its box.
  ~SenderPage();
  SenderPage(const SenderPage&) = delete;
  SenderPage& operator=(const SenderPage&) = delete;

  HWND Handle() const { return window_; }
  SenderBox& Box() const { return *box_; }
  HWND Find() const { return find_; }
  void ShowFindBar(bool visible);
  void SetResult(const std::string& text);
  /// The page's window procedure (OwnerProc).
  LRESULT HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l);

 private:
  void LayOut();

  SenderTabs& tabs_;
  int index_;
  HFONT font_;
  HWND window_ = nullptr;
  std::unique_ptr<SenderBox> box_;
  HWND find_ = nullptr;
  HWND result_ = nullptr;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_SENDER_BOX_H_
