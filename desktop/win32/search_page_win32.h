// The search page on Win32: a page window of the tab control holding the controls that
// SearchPageControls() describes; it implements SearchPageView, and SearchPage holds everything
// else.
#ifndef TALDRUM_DESKTOP_WIN32_SEARCH_PAGE_WIN32_H_
#define TALDRUM_DESKTOP_WIN32_SEARCH_PAGE_WIN32_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/search_page.h"
#include "desktop/win32/win32_controls.h"

namespace taldrum {

/// The window class of the search page, which the translation takes for a tab sheet's.
inline constexpr char kSearchPageClass[] = "TSearchPage";

/// The page, hidden, inside `tab_control`, its controls named in `names`; `guarded` runs a handler
/// and shows a failure that escapes it in the error box. Destroying it stops a running search,
/// then destroys its windows. Main thread only.
class Win32SearchPage : private SearchPageView {
 public:
  Win32SearchPage(HWND tab_control, HWND owner, HFONT font, ControlNames& names,
                  std::string directory, std::string file_name_format,
                  SearchPage::GetLangFunction get_lang,
                  std::function<void(const std::function<void()>&)> guarded);
  ~Win32SearchPage() override;
  Win32SearchPage(const Win32SearchPage&) = delete;
  Win32SearchPage& operator=(const Win32SearchPage&) = delete;

  HWND Handle() const { return window_; }
  /// The tab stops of the page, in order.
  std::vector<HWND> TabStops() const;
  void Opened() { page_->Opened(); }
  /// The page's window procedure (OwnerProc).
  LRESULT HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l);

 private:
  void LayOut();
  void ButtonClick();

  // SearchPageView
  void SetSenderChoices(const std::vector<std::string>& choices) override;
  void SetSearchButton(const std::string& caption) override;
  void SetSearchProgress(int percent) override;
  void ClearSearchResults() override;
  void AddSearchResults(std::span<const SearchResult> results) override;
  void SetSearchNote(const std::string& text) override;
  void ScheduleSearchPoll(std::chrono::milliseconds delay) override;
  void ShowFile(const std::string& title, const std::string& text, uint64_t line) override;

  ControlNames& names_;
  HWND owner_;
  HFONT font_;
  std::function<void(const std::function<void()>&)> guarded_;
  HWND window_ = nullptr;
  HWND viewer_ = nullptr;  // the read-only view of a file, a window of its own once made
  std::unique_ptr<SearchPage> page_;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_SEARCH_PAGE_WIN32_H_
