// The sender pages on Win32: a sender's box, a window of its own that paints the lines its
// record keeps (desktop/log_view.h); its page with the find bar; and the pages of the window as
// SenderTabs sees them.
#ifndef TALDRUM_DESKTOP_WIN32_SENDER_BOX_H_
#define TALDRUM_DESKTOP_WIN32_SENDER_BOX_H_

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/sender_tabs.h"
#include "desktop/win32/win32_controls.h"

namespace taldrum {

/// What the sender pages ask of the main window's procedure: to call SenderTabs::Flush(), and to
/// destroy the pages closed since (SenderPages::DestroyClosed).
constexpr UINT kFlushMessage = WM_APP + 1;
constexpr UINT_PTR kFlushTimer = 1;
constexpr UINT kDestroyClosedMessage = WM_APP + 2;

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
  void Paint(HDC dc, const RECT& client);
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

/// The main window's sender pages as SenderTabs sees them, in the window's tab control. Main
/// thread only.
class SenderPages : public SenderTabsView {
 public:
  /// `on_page_change` runs when pages come, go or are chosen: the window lays them out anew.
  SenderPages(TabPages& pages, ControlNames& names, std::function<void()> on_page_change);
  /// The window's parts they work with, once the window has made them.
  void Attach(SenderTabs& tabs, HWND form, HWND status_bar, HFONT font);

  /// Record `index`'s page while it is open; null otherwise.
  SenderPage* Sender(int index) const;
  /// Destroys the pages closed since the last call.
  void DestroyClosed() { closing_.clear(); }
  void Clear() {
    open_.clear();
    closing_.clear();
  }

  void AddSenderPage(int index) override;
  void RemoveSenderPage(int index, int page) override;
  int PageCount() const override { return pages_.Count(); }
  int ActivePage() const override { return pages_.Active(); }
  void SetActivePage(int page) override;
  void RefreshSenderBox(int index) override;
  void ShowFindBar(int index, bool visible) override;
  void SetFindResult(int index, const std::string& text) override;
  void FocusSenderBox(int index) override;
  void CopyToClipboard(const std::string& text) override;
  void ShowCounts(const std::string& text) override;
  void ScheduleFlush(std::chrono::milliseconds delay) override;

 private:
  TabPages& pages_;
  ControlNames& names_;
  std::function<void()> on_page_change_;
  SenderTabs* tabs_ = nullptr;
  HWND form_ = nullptr;
  HWND status_bar_ = nullptr;
  HFONT font_ = nullptr;
  std::map<int, std::unique_ptr<SenderPage>> open_;  // by record
  std::vector<std::unique_ptr<SenderPage>> closing_;  // closed pages, destroyed once idle
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_SENDER_BOX_H_
