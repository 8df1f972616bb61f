/*
 * Keeps a record of lines, scroll position and find state for each sender's tab, and turns
 * messages, keys and menu choices into calls on the view. A message enters through the function
 * Hook() returns, is appended by ShowInTab() and marks its record dirty; one scheduled Flush()
 * then redraws the dirty boxes together. Keys go through CommandOfKey() to Run(), which acts and
 * redraws at once. A closed tab's record stays in place, so record indexes hold while page numbers
 * shift, and RecordOfPage() and PageOfRecord() convert between them. Nothing here locks, so calls
 * must come from one thread.
 */
#include "desktop/sender_tabs.h"

#include <algorithm>

#include "core/taldrum_main.h"

namespace taldrum {

// Keys that work anywhere are tested first, then those tied to the find box or the sender box.
// Modifiers must fit: Ctrl+F finds, but Ctrl+Shift+F gives nullopt and is left to others.
std::optional<TabCommand> CommandOfKey(Key key, bool ctrl, bool shift, KeyPlace place) {
  if (ctrl && !shift && key == Key::kF) return TabCommand::kFind;
  if (ctrl && !shift && key == Key::kW) return TabCommand::kCloseTab;
  if (!ctrl && key == Key::kF3) return shift ? TabCommand::kFindPrevious : TabCommand::kFindNext;
  if (place == KeyPlace::kFindBox && !ctrl) {
    if (key == Key::kEnter) return shift ? TabCommand::kFindPrevious : TabCommand::kFindNext;
    if (key == Key::kEscape && !shift) return TabCommand::kHideFind;
  }
  if (place == KeyPlace::kSenderBox && !shift) {
    if (ctrl && key == Key::kA) return TabCommand::kSelectAll;
    if (ctrl && key == Key::kC) return TabCommand::kCopy;
    if (key == Key::kHome && ctrl) return TabCommand::kTop;
    if (key == Key::kEnd && ctrl) return TabCommand::kBottom;
    // Home and End work with or without Ctrl; the arrows and page keys only without it.
    if (!ctrl) {
      switch (key) {
        case Key::kUp: return TabCommand::kLineUp;
        case Key::kDown: return TabCommand::kLineDown;
        case Key::kPageUp: return TabCommand::kPageUp;
        case Key::kPageDown: return TabCommand::kPageDown;
        case Key::kHome: return TabCommand::kTop;
        case Key::kEnd: return TabCommand::kBottom;
        default: break;
      }
    }
  }
  return std::nullopt;
}

SenderTabs::SenderTabs(SenderTabsView& view, GetLangFunction get_lang)
    : view_(view), get_lang_(std::move(get_lang)) {}

// The function holds a pointer to this object, which must therefore outlive it and not be moved.
ShowFunctionType SenderTabs::Hook() {
  return [this](std::string_view host, std::string_view text) { ShowInTab(host, text); };
}

// Zero and negative bounds are both stored as 0. Only tabs made afterwards get the new bound.
void SenderTabs::SetTabLines(int bound) { bound_ = bound > 0 ? static_cast<size_t>(bound) : 0; }

// A closed record is never matched, so a sender heard from again gets a new record at the end,
// just as its page is the last one.
int SenderTabs::GetTabIndex(std::string_view host) {
  for (size_t i = 0; i < TabContents.size(); ++i) {
    if (!TabContents[i].Closed && TabContents[i].Host == host) return static_cast<int>(i);
  }
  const int index = static_cast<int>(TabContents.size());
  TTabContentItem& item = TabContents.emplace_back();
  item.Host = std::string(host);
  item.Lines = TabLines(bound_);
  try {
    // The record is already in place, so the view can look it up by index while it makes the page.
    view_.AddSenderPage(index);
  } catch (...) {
    // Nothing is left of a tab that could not be made; the next message tries again.
    TabContents.pop_back();
    throw;
  }
  return index;
}

void SenderTabs::ShowInTab(std::string_view host, std::string_view text) {
  const size_t records = TabContents.size();
  const int index = GetTabIndex(host);
  TabContents[static_cast<size_t>(index)].Lines.Append(ShownLine(text));
  // Reached only once the line is in a tab: a message whose tab could not be made is not counted.
  ++kept_;
  // A sender seen before has its tab open, unless it was closed: only a new tab can be new.
  if (TabContents.size() != records) senders_.emplace(host);
  counts_dirty_ = true;
  MarkDirty(index);
  ScheduleRefresh(Clock::now());
}

// Each index is listed once, so a burst of messages to one tab costs one redraw.
void SenderTabs::MarkDirty(int index) {
  if (std::find(dirty_.begin(), dirty_.end(), index) == dirty_.end()) dirty_.push_back(index);
}

// At most one flush is pending. It waits for what is left of the interval: 30 ms after the last
// refresh that is the interval less 30 ms, and after a long pause it is 0, so a lone message shows
// at once.
void SenderTabs::ScheduleRefresh(Clock::time_point now) {
  if (scheduled_) return;
  scheduled_ = true;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refresh_);
  view_.ScheduleFlush(std::clamp(kRefreshInterval - since, std::chrono::milliseconds(0),
                                 kRefreshInterval));
}

void SenderTabs::Flush(Clock::time_point now) {
  scheduled_ = false;
  last_refresh_ = now;
  std::vector<int> dirty;
  // The list is taken out first, so marks made while the boxes are redrawn go to the next flush
  // and do not disturb this loop.
  dirty.swap(dirty_);
  for (int index : dirty) {
    // CloseRecord() cleans dirty_ but not this local copy, so a tab closed during the loop has to
    // be skipped here.
    if (!Record(index).Closed) view_.RefreshSenderBox(index);
  }
  if (!counts_dirty_) return;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_counts_);
  if (since >= kCountsInterval) {
    counts_dirty_ = false;
    last_counts_ = now;
    view_.ShowCounts(CountsText());
  } else {
    // The counts wait for their interval; the last change is shown all the same.
    scheduled_ = true;
    view_.ScheduleFlush(kCountsInterval - since);
  }
}

// Gives for example "Kept: 12  Senders: 3"; the forward part is added only once a state has been
// set.
std::string SenderTabs::CountsText() const {
  std::string text = get_lang_("Kept", "Kept") + ": " + std::to_string(kept_) + "  " +
                     get_lang_("Senders", "Senders") + ": " + std::to_string(senders_.size());
  if (!forward_state_.empty()) text += "  " + get_lang_("Forward", "Forward") + ": " + forward_state_;
  return text;
}

void SenderTabs::SetForwardState(std::string state) {
  // An unchanged state costs no refresh, so this may be called as often as the caller likes.
  if (state == forward_state_) return;
  forward_state_ = std::move(state);
  counts_dirty_ = true;
  ScheduleRefresh(Clock::now());
}

// Pages are the leading ones, then the open records in order. With one leading page and records
// open, closed, open, page 1 is record 0, page 2 is record 2 and page 3 gives -1.
int SenderTabs::RecordOfPage(int page) const {
  if (page < leading_pages_) return -1;
  int seen = leading_pages_ - 1;
  for (size_t i = 0; i < TabContents.size(); ++i) {
    if (TabContents[i].Closed) continue;
    if (++seen == page) return static_cast<int>(i);
  }
  return -1;
}

// The inverse of RecordOfPage(): in the same example record 2 is 1 + 1 + 0 = page 2, and closed
// record 1 gives -1.
int SenderTabs::PageOfRecord(int index) const {
  if (Record(index).Closed) return -1;
  int page = leading_pages_;
  for (int i = 0; i < index; ++i) page += TabContents[static_cast<size_t>(i)].Closed ? 0 : 1;
  return page;
}

void SenderTabs::PageControlMouseUp(bool middle_button, int page) {
  if (middle_button) CloseTabAtPage(page);
}

void SenderTabs::CloseTabAtPage(int page) {
  // Keeps the leading pages from being closed and ignores a page number past the last one.
  if (page < leading_pages_ || page >= view_.PageCount()) return;
  const int index = RecordOfPage(page);
  if (index >= 0) CloseRecord(index, page);
}

void SenderTabs::CloseRecord(int index, int page) {
  TTabContentItem& item = TabContents[static_cast<size_t>(index)];
  // Set before the view is called, so that a Flush() or Run() arriving from within those calls
  // leaves this record alone.
  item.Closed = true;
  // The left neighbour becomes active while the page still exists, so the active page is never the
  // one being removed.
  if (page == view_.ActivePage()) view_.SetActivePage(page - 1);
  view_.RemoveSenderPage(index, page);
  // The record stays; what its box held goes with the box.
  item.Lines = TabLines();
  item.View.Reset();
  std::erase(dirty_, index);
}

// True means the key stood for a command, even if no sender's page is active and Run() did
// nothing.
bool SenderTabs::KeyDown(Key key, bool ctrl, bool shift, KeyPlace place) {
  const std::optional<TabCommand> command = CommandOfKey(key, ctrl, shift, place);
  if (!command) return false;
  Run(*command);
  return true;
}

void SenderTabs::Run(TabCommand command) {
  // On a leading page there is no record, and the command is dropped.
  const int index = RecordOfPage(view_.ActivePage());
  if (index >= 0) Run(command, index);
}

// Cases that break need the box redrawn at the end. Those that return change nothing in it, have
// redrawn it through Find(), or have closed it.
void SenderTabs::Run(TabCommand command, int index) {
  TTabContentItem& item = TabContents[static_cast<size_t>(index)];
  if (item.Closed) return;
  switch (command) {
    case TabCommand::kFind:
      item.FindVisible = true;
      view_.ShowFindBar(index, true);
      return;
    case TabCommand::kFindNext:
    case TabCommand::kFindPrevious:
      // With nothing to look for yet, F3 opens the find bar instead.
      if (item.FindTerm.empty()) return Run(TabCommand::kFind, index);
      Find(index, command == TabCommand::kFindNext, false);
      return;
    case TabCommand::kHideFind:
      item.FindVisible = false;
      // Only the match is dropped; the term stays, so F3 still works with the bar hidden.
      item.View.SetMatch({});
      view_.ShowFindBar(index, false);
      view_.FocusSenderBox(index);
      break;
    case TabCommand::kCopy: {
      const std::string text = item.View.SelectedText(item.Lines, line_end);
      // Without a selection the clipboard keeps what it had.
      if (!text.empty()) view_.CopyToClipboard(text);
      return;
    }
    case TabCommand::kSelectAll:
      item.View.SelectAll(item.Lines);
      break;
    case TabCommand::kClear:
      item.Lines.Clear();
      item.View.Reset();
      view_.SetFindResult(index, "");
      break;
    case TabCommand::kCloseTab:
      // The page is worked out before the call, since PageOfRecord() gives -1 once the record is
      // closed.
      CloseRecord(index, PageOfRecord(index));
      return;
    case TabCommand::kLineUp:
      item.View.ScrollBy(-1, item.Lines);
      break;
    case TabCommand::kLineDown:
      item.View.ScrollBy(1, item.Lines);
      break;
    case TabCommand::kPageUp:
      item.View.ScrollBy(-item.View.PageLines(item.Lines), item.Lines);
      break;
    case TabCommand::kPageDown:
      item.View.ScrollBy(item.View.PageLines(item.Lines), item.Lines);
      break;
    case TabCommand::kTop:
      item.View.ScrollTo(item.Lines.First(), item.Lines);
      break;
    case TabCommand::kBottom:
      item.View.Follow();
      break;
  }
  view_.RefreshSenderBox(index);
}

// Copy depends on a selection, Select all and Clear on there being lines. The key names after the
// tab character must agree with CommandOfKey().
std::vector<MenuEntry> SenderTabs::ContextMenu(int index) const {
  const TTabContentItem& item = Record(index);
  return {
      {TabCommand::kCopy, get_lang_("MenuCopy", "Copy") + "\tCtrl+C",
       item.View.Selection(item.Lines).has_value()},
      {TabCommand::kSelectAll, get_lang_("MenuSelectAll", "Select all") + "\tCtrl+A",
       !item.Lines.empty()},
      {TabCommand::kFind, get_lang_("MenuFind", "Find...") + "\tCtrl+F", true},
      {TabCommand::kClear, get_lang_("MenuClear", "Clear"), !item.Lines.empty()},
      {TabCommand::kCloseTab, get_lang_("MenuCloseTab", "Close tab") + "\tCtrl+W", true},
  };
}

// The term is stored first because Find() reads it from the record. Every change searches
// backwards from the newest line again, not from the previous match.
void SenderTabs::FindTermChanged(int index, const std::string& term) {
  TabContents[static_cast<size_t>(index)].FindTerm = term;
  Find(index, false, true);
}

void SenderTabs::Find(int index, bool forward, bool from_newest) {
  TTabContentItem& item = TabContents[static_cast<size_t>(index)];
  const FindMatch from = from_newest ? FindMatch{} : item.View.Match(item.Lines);
  const FindMatch match = FindInLines(item.Lines, item.FindTerm, from, forward);
  // Set even when nothing was found, so an old match does not stay marked. An empty term shows no
  // "Not found".
  item.View.SetMatch(match);
  if (match.found()) item.View.Reveal(match.line, item.Lines);
  view_.SetFindResult(index, match.found() || item.FindTerm.empty()
                                 ? ""
                                 : get_lang_("NotFound", "Not found"));
  view_.RefreshSenderBox(index);
}

// Asks for no redraw, unlike the methods below, so the view can report what it shows without
// setting off another refresh.
void SenderTabs::BoxShown(int index, int64_t top, int64_t min_bottom) {
  TabContents[static_cast<size_t>(index)].View.Shown(top, min_bottom);
}

void SenderTabs::ScrollBox(int index, int64_t line) {
  TTabContentItem& item = TabContents[static_cast<size_t>(index)];
  item.View.ScrollTo(line, item.Lines);
  view_.RefreshSenderBox(index);
}

// Negative values move up, as kLineUp does with -1.
void SenderTabs::ScrollBoxBy(int index, int64_t delta) {
  TTabContentItem& item = TabContents[static_cast<size_t>(index)];
  item.View.ScrollBy(delta, item.Lines);
  view_.RefreshSenderBox(index);
}

// Without `extend` the selection starts and ends on `line`; with it, the selection already there
// is carried on to `line`.
void SenderTabs::SelectLines(int index, int64_t line, bool extend) {
  TTabContentItem& item = TabContents[static_cast<size_t>(index)];
  if (extend) {
    item.View.ExtendTo(line);
  } else {
    item.View.Select(line, line);
  }
  view_.RefreshSenderBox(index);
}

}  // namespace taldrum
