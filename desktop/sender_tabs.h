// The sender tabs without any toolkit: the records of the tabs opened during the run, the
// sequences that open a tab, append to it, refresh it and close it, and the live view's actions
// (find, clear, copy, close by keyboard or menu). A view implements SenderTabsView and forwards
// its events here.
#ifndef TALDRUM_DESKTOP_SENDER_TABS_H_
#define TALDRUM_DESKTOP_SENDER_TABS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/taldrum_main.h"
#include "desktop/log_view.h"

namespace taldrum {

/// One tab opened during the run. Records are never removed or reordered, so an index names one
/// tab for the whole run; a closed record never matches a sender again.
struct TTabContentItem {
  bool Closed = false;
  std::string Host;  // also the tab's caption
  TabLines Lines;    // what its box holds
  LogViewState View;
  bool FindVisible = false;
  std::string FindTerm;
};
using TTabContents = std::vector<TTabContentItem>;

/// What the sender tabs need of a window. Pages are counted from 0, the settings page; the
/// senders' pages follow the leading pages (the settings page, and the search page while it is
/// open); record i's page, while open, comes after those of the open records before it. Main
/// thread only.
class SenderTabsView {
 public:
  virtual ~SenderTabsView() = default;
  /// Adds record `index`'s page (named SenderPageName(index), captioned with the host, holding
  /// its box) as the last page, without making it active. Throws when it cannot, leaving nothing.
  virtual void AddSenderPage(int index) = 0;
  /// Removes page `page`, record `index`'s, with its box and all its lines.
  virtual void RemoveSenderPage(int index, int page) = 0;
  virtual int PageCount() const = 0;
  virtual int ActivePage() const = 0;
  virtual void SetActivePage(int page) = 0;
  /// Record `index`'s box shows its lines and place anew.
  virtual void RefreshSenderBox(int index) = 0;
  /// Shows or hides record `index`'s find bar; shown, its text box takes the focus.
  virtual void ShowFindBar(int index, bool visible) = 0;
  /// The text beside the find box: empty, or why nothing is highlighted.
  virtual void SetFindResult(int index, const std::string& text) = 0;
  virtual void FocusSenderBox(int index) = 0;
  virtual void CopyToClipboard(const std::string& text) = 0;
  /// The text of the status bar's second panel.
  virtual void ShowCounts(const std::string& text) = 0;
  /// Calls SenderTabs::Flush() after `delay`, on the main thread.
  virtual void ScheduleFlush(std::chrono::milliseconds delay) = 0;
};

/// What the live view's keys and menu entries do.
enum class TabCommand {
  kFind,          // shows the find bar and puts the focus in it
  kFindNext,      // toward newer lines
  kFindPrevious,  // toward older lines
  kHideFind,
  kCopy,
  kSelectAll,
  kClear,
  kCloseTab,
  kLineUp,  // scrolling a sender's box
  kLineDown,
  kPageUp,
  kPageDown,
  kTop,
  kBottom,  // and following again
};

/// The keys the window reacts to, as each toolkit reports them.
enum class Key {
  kF, kF3, kW, kA, kC, kEscape, kEnter, kUp, kDown, kPageUp, kPageDown, kHome, kEnd, kOther };
/// Where the focus was when a key went down.
enum class KeyPlace { kElsewhere, kSenderBox, kFindBox };
/// The command of a key press, if any: Ctrl+F, F3 and Shift+F3, Ctrl+W anywhere in the window;
/// Ctrl+A, Ctrl+C and the scrolling keys in a sender's box; Enter, Shift+Enter and Escape in a
/// find box.
std::optional<TabCommand> CommandOfKey(Key key, bool ctrl, bool shift, KeyPlace place);

/// An entry of a sender box's context menu.
struct MenuEntry {
  TabCommand command;
  std::string text;  // with the key after a tab, as menus show it
  bool enabled = true;
};

/// The sender tabs of one window and the hook's work. Main thread only.
class SenderTabs {
 public:
  using Clock = std::chrono::steady_clock;
  using GetLangFunction = std::function<std::string(std::string_view, std::string_view)>;
  /// How often at most a box and the counts are refreshed while lines pour in: often enough to
  /// look live, seldom enough that the display takes little from receiving and storing.
  static constexpr std::chrono::milliseconds kRefreshInterval{40};
  static constexpr std::chrono::milliseconds kCountsInterval{250};

  /// `get_lang` looks up the texts of the menu, the find result and the counts.
  SenderTabs(SenderTabsView& view, GetLangFunction get_lang);
  SenderTabs(const SenderTabs&) = delete;
  SenderTabs& operator=(const SenderTabs&) = delete;

  /// The receiver's display hook (TDataModule_Main::ShowFunction) for this window: ShowInTab.
  /// The receiver that calls it must go first.
  ShowFunctionType Hook();

  /// How many lines a tab keeps at most, from the next tab opened on; 0 for no bound.
  void SetTabLines(int bound);
  /// How many pages come before the senders' pages: 1, the settings page, and 2 while the search
  /// page is open after it.
  void SetLeadingPages(int count) { leading_pages_ = count; }
  /// The display hook's work: `text` becomes the last line of the sender's open tab, which is
  /// made when there is none. The box shows it at its next refresh.
  void ShowInTab(std::string_view host, std::string_view text);
  /// The index in TabContents of the sender's open tab, made when there is none.
  int GetTabIndex(std::string_view host);
  /// Refreshes what changed since the last refresh; see ScheduleFlush.
  void Flush(Clock::time_point now = Clock::now());
  bool HasPendingRefresh() const { return !dirty_.empty() || counts_dirty_; }

  /// A mouse button released over the tab control, `page` being the tab under the pointer (-1
  /// for none): the middle button closes a sender's tab.
  void PageControlMouseUp(bool middle_button, int page);
  /// Closes the sender tab on page `page`; the settings page stays. The page to its left becomes
  /// active when it was the active one.
  void CloseTabAtPage(int page);
  /// A key went down in the window; true when it was one of the window's commands.
  bool KeyDown(Key key, bool ctrl, bool shift, KeyPlace place);
  /// Runs a command on the active sender tab; nothing on the settings page.
  void Run(TabCommand command);
  /// The context menu of record `index`'s box.
  std::vector<MenuEntry> ContextMenu(int index) const;
  /// A menu entry chosen for record `index`'s box.
  void Run(TabCommand command, int index);

  /// The find box of record `index` now holds `term`: the newest match is shown.
  void FindTermChanged(int index, const std::string& term);
  /// Record `index`'s box was laid out: see LogViewState::Shown.
  void BoxShown(int index, int64_t top, int64_t min_bottom);
  /// Scrolls record `index`'s box so that `line` is at its bottom edge, or by `delta` lines.
  void ScrollBox(int index, int64_t line);
  void ScrollBoxBy(int index, int64_t delta);
  /// Selects lines of record `index`'s box, from the anchor (kept when `extend`) to `line`.
  void SelectLines(int index, int64_t line, bool extend);

  /// Record `index`, and the record of page `page` (-1 for the settings page or none).
  const TTabContentItem& Record(int index) const { return TabContents[static_cast<size_t>(index)]; }
  /// The tabs opened during the window's life, by record.
  const TTabContents& Records() const { return TabContents; }
  int RecordOfPage(int page) const;
  int PageOfRecord(int index) const;
  /// Messages shown since start, and senders seen since start.
  int64_t Kept() const { return kept_; }
  size_t SendersSeen() const { return senders_.size(); }
  std::string CountsText() const;
  /// The forwarding's state, shown after the counts ("Forward: connected") from now on; never
  /// called, nothing is shown.
  void SetForwardState(std::string state);
  /// The line end of copied text.
  std::string line_end = "\n";

 private:
  void MarkDirty(int index);
  void ScheduleRefresh(Clock::time_point now);
  void Find(int index, bool forward, bool from_newest);
  void CloseRecord(int index, int page);

  /// The tabs opened during the window's life; they go with it.
  TTabContents TabContents;
  SenderTabsView& view_;
  GetLangFunction get_lang_;
  size_t bound_ = kDefaultTabLines;
  int leading_pages_ = 1;
  int64_t kept_ = 0;
  std::unordered_set<std::string> senders_;
  std::vector<int> dirty_;  // records whose box waits for a refresh
  bool counts_dirty_ = false;
  std::string forward_state_;  // empty: no forwarding, nothing shown
  bool scheduled_ = false;
  Clock::time_point last_refresh_{};
  Clock::time_point last_counts_{};
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_SENDER_TABS_H_
