/*
 * Carries calls between the search page's windows and page_, which decides what a search does.
 * HandleMessage turns a click, a timer tick or an activated row into a call on page_, run through
 * guarded_ so that a failure ends in the error box. In the other direction, page_ calls the
 * SearchPageView methods, which send messages to controls looked up by component name in names_.
 * The polling is driven by one timer: ScheduleSearchPoll sets it, and its tick calls Poll.
 */
#include "desktop/win32/search_page_win32.h"

#include <commctrl.h>

#include "core/platform.h"

namespace taldrum {

namespace {

constexpr UINT_PTR kPollTimer = 1;
constexpr char kViewerName[] = "Viewer_SearchFile";

}  // namespace

// Keeps `names` by reference and `owner` and `font` as plain handles, so all three must outlive
// the page. page_ is made last, when the controls its view calls look up are there.
Win32SearchPage::Win32SearchPage(HWND tab_control, HWND owner, HFONT font, ControlNames& names,
                                 std::string directory, std::string file_name_format,
                                 SearchPage::GetLangFunction get_lang,
                                 std::function<void(const std::function<void()>&)> guarded)
    : names_(names), owner_(owner), font_(font), guarded_(std::move(guarded)) {
  RegisterWindowClass(kSearchPageClass, &OwnerProc<Win32SearchPage>, IDC_ARROW, true);
  // WS_EX_CONTROLPARENT lets the dialog keys reach the controls inside the page.
  window_ = MakeOwnedWindow(kSearchPageClass, WS_EX_CONTROLPARENT,
                            WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, tab_control, this);
  try {
    names_.Add(window_, std::string(kSearchPageName));
    for (const ControlDescription& d : SearchPageControls()) {
      if (d.kind != ControlKind::kTabSheet) MakeDescribedControl(names_, font_, d, window_);
    }
    HWND list = names_.Find("ListView_SearchResults");
    const std::vector<SearchColumn> columns = SearchColumns(get_lang);
    for (size_t i = 0; i < columns.size(); ++i) {
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      // LVCOLUMNA has a non-const pointer because it also serves for reading captions back;
      // inserting a column only reads the text.
      column.pszText = const_cast<char*>(columns[i].caption.c_str());
      column.cx = columns[i].width;
      ::SendMessageA(list, LVM_INSERTCOLUMNA, i, reinterpret_cast<LPARAM>(&column));
    }
    // SearchPageView is a private base, so the conversion has to happen here in a member;
    // std::make_unique could not do it.
    SearchPageView& view = *this;
    page_ = std::make_unique<SearchPage>(view, std::move(directory), std::move(file_name_format),
                                         SystemLocaleValues(), std::move(get_lang));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the window and its names are
    // cleaned up here.
    names_.Forget(window_);
    DestroyOwnedWindow(window_);
    throw;
  }
}

Win32SearchPage::~Win32SearchPage() {
  // The search's thread goes before the windows its results were for.
  page_.reset();
  ::KillTimer(window_, kPollTimer);
  // The viewer is a top-level window owned by the main window, not a child of window_, so
  // destroying the page would leave it open.
  if (viewer_ != nullptr) {
    names_.Forget(viewer_);
    ::DestroyWindow(viewer_);
  }
  names_.Forget(window_);
  DestroyOwnedWindow(window_);
}

// The order is that of SearchPageControls(); tab_order only filters, a negative value meaning no
// tab stop.
std::vector<HWND> Win32SearchPage::TabStops() const {
  std::vector<HWND> stops;
  for (const ControlDescription& d : SearchPageControls()) {
    if (d.tab_order >= 0) stops.push_back(names_.Find(d.name));
  }
  return stops;
}

LRESULT Win32SearchPage::HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_TIMER:
      // A Win32 timer repeats until killed. Killing it first makes each one a single shot, and
      // doing so before Poll keeps a timer that Poll may set anew.
      if (w == kPollTimer) {
        ::KillTimer(window_, kPollTimer);
        guarded_([this] { page_->Poll(); });
      }
      return 0;
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(l) == names_.Find("Button_Search") && HIWORD(w) == BN_CLICKED) {
        guarded_([this] { ButtonClick(); });
        return 0;
      }
      break;
    case WM_NOTIFY: {
      const auto& header = *reinterpret_cast<const NMHDR*>(l);
      if (header.hwndFrom == names_.Find("ListView_SearchResults") &&
          (header.code == NM_DBLCLK || header.code == LVN_ITEMACTIVATE)) {
        const int row = reinterpret_cast<const NMITEMACTIVATE*>(l)->iItem;
        // The row is -1 when the double click hit no item; the check keeps that from becoming a
        // huge size_t.
        if (row >= 0) guarded_([this, row] { page_->ResultActivated(static_cast<size_t>(row)); });
        return 0;
      }
      break;
    }
  }
  return ::DefWindowProcA(window, message, w, l);
}

void Win32SearchPage::LayOut() {
  LayOutDescribedPage(names_, SearchPageControls(), kSearchPageName, window_);
}

void Win32SearchPage::ButtonClick() {
  SearchForm form;
  // The position in the list filled by SetSenderChoices, from 0, or CB_ERR (-1) when nothing is
  // selected.
  form.sender =
      static_cast<int>(::SendMessageA(names_.Find("ComboBox_SearchSender"), CB_GETCURSEL, 0, 0));
  form.from = WindowText(names_.Find("Edit_SearchFrom"));
  form.to = WindowText(names_.Find("Edit_SearchTo"));
  form.text = WindowText(names_.Find("Edit_SearchText"));
  form.match_case =
      ::SendMessageA(names_.Find("CheckBox_SearchCase"), BM_GETCHECK, 0, 0) == BST_CHECKED;
  page_->SearchClicked(form);
}

// Replaces the whole list and selects its first entry, so an earlier selection is lost.
void Win32SearchPage::SetSenderChoices(const std::vector<std::string>& choices) {
  HWND combo = names_.Find("ComboBox_SearchSender");
  ::SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  for (const std::string& choice : choices) {
    ::SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(choice.c_str()));
  }
  ::SendMessageA(combo, CB_SETCURSEL, 0, 0);
}

void Win32SearchPage::SetSearchButton(const std::string& caption) {
  ::SetWindowTextA(names_.Find("Button_Search"), caption.c_str());
}

// The percentage is sent unscaled, so the bar's range has to be 0 to 100, the control's default.
void Win32SearchPage::SetSearchProgress(int percent) {
  ::SendMessageA(names_.Find("ProgressBar_Search"), PBM_SETPOS, percent, 0);
}

void Win32SearchPage::ClearSearchResults() {
  ::SendMessageA(names_.Find("ListView_SearchResults"), LVM_DELETEALLITEMS, 0, 0);
}

void Win32SearchPage::AddSearchResults(std::span<const SearchResult> results) {
  HWND list = names_.Find("ListView_SearchResults");
  ::SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  // Appends after the rows already there: with 3 rows shown, the next two results become rows 3
  // and 4. The other columns are set by the same number, so the list must not sort on insertion.
  int row = static_cast<int>(::SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (const SearchResult& result : results) {
    // The order must match the columns from SearchColumns(). The array also keeps the line
    // number's text alive while the messages read it.
    const std::string texts[] = {result.host, result.file, std::to_string(result.line),
                                 result.text};
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<char*>(texts[0].c_str());
    ::SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    // Inserting an item fills column 0 only; the other three are set as subitems.
    for (int column = 1; column < 4; ++column) {
      item.iSubItem = column;
      item.pszText = const_cast<char*>(texts[column].c_str());
      ::SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    }
    ++row;
  }
  ::SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(list, nullptr, TRUE);
}

void Win32SearchPage::SetSearchNote(const std::string& text) {
  SetLabelCaption(names_.Find("Label_SearchNote"), font_, text);
}

// Setting a timer with the same id replaces the pending one, so at most one poll is waiting.
void Win32SearchPage::ScheduleSearchPoll(std::chrono::milliseconds delay) {
  ::SetTimer(window_, kPollTimer, static_cast<UINT>(delay.count()), nullptr);
}

void Win32SearchPage::ShowFile(const std::string& title, const std::string& text, uint64_t line) {
  if (viewer_ == nullptr) {
    // An edit box as a window of its own, owned by the main window: read-only, scrolling both
    // ways, closed with its frame's button like any window.
    viewer_ = ::CreateWindowExA(0, "EDIT", "",
                                WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                    ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_NOHIDESEL,
                                CW_USEDEFAULT, CW_USEDEFAULT, 640, 400, owner_, nullptr, Instance(),
                                nullptr);
    if (viewer_ == nullptr) ThrowLastError();
    ::SendMessageA(viewer_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    ::SendMessageA(viewer_, EM_SETLIMITTEXT, 0, 0);
    names_.Add(viewer_, kViewerName);
  }
  ::SetWindowTextA(viewer_, text.c_str());
  const LRESULT start = ::SendMessageA(viewer_, EM_LINEINDEX, static_cast<WPARAM>(line - 1), 0);
  const LRESULT length = ::SendMessageA(viewer_, EM_LINELENGTH, static_cast<WPARAM>(start), 0);
  ::SendMessageA(viewer_, EM_SETSEL, static_cast<WPARAM>(start), start + length);
  ::SendMessageA(viewer_, EM_SCROLLCARET, 0, 0);
  // The title is the file's path; an edit box's text is its content, so the frame is set aside.
  ::DefWindowProcA(viewer_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title.c_str()));
  ::ShowWindow(viewer_, SW_SHOWNORMAL);
  ::SetForegroundWindow(viewer_);
}

}  // namespace taldrum
