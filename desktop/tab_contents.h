// The records of the sender tabs and the rules over them, shared by every view. A view supplies
// its page and text box types and the means to make and destroy them.
#ifndef TALDRUM_DESKTOP_TAB_CONTENTS_H_
#define TALDRUM_DESKTOP_TAB_CONTENTS_H_

#include <string>
#include <vector>

namespace taldrum {

/// One tab opened during the run. Records are never removed or reordered, so an index names one
/// tab for the whole run.
template <typename Page, typename Box>
struct TTabContentItem {
  bool Closed = false;
  std::string Host;
  Page* TabSheet = nullptr;  // owned by the window
  Box* Memo = nullptr;       // owned by TabSheet
};

template <typename Page, typename Box>
using TTabContents = std::vector<TTabContentItem<Page, Box>>;

/// The index of the sender's open tab; when it has none, `make_tab`(index, host) makes the page
/// and its box (as TTabContentItem) for the record appended at `index`. A failing make_tab leaves
/// no record behind, so the next message tries again.
template <typename Page, typename Box, typename MakeTab>
int GetTabIndex(TTabContents<Page, Box>& contents, const std::string& host, MakeTab make_tab) {
  for (size_t i = 0; i < contents.size(); ++i) {
    if (!contents[i].Closed && contents[i].Host == host) return static_cast<int>(i);
  }
  const int index = static_cast<int>(contents.size());
  TTabContentItem<Page, Box> item = make_tab(index, host);
  item.Closed = false;
  item.Host = host;
  contents.push_back(item);
  return index;
}

/// What a middle click on page `k` does.
struct TabCloseAction {
  int record = -1;           // the record to close; -1: nothing happens
  int new_active_page = -1;  // the page to make active before page k goes; -1: keep the active one
};

/// The middle click on page `k` (-1 for no tab) of `page_count` pages, `active_page` being active
/// and `page_k` the page at k. The settings page (0) is never closed.
template <typename Page, typename Box>
TabCloseAction MiddleClickAction(const TTabContents<Page, Box>& contents, int k, int page_count,
                                 int active_page, const Page* page_k) {
  TabCloseAction action;
  if (k < 1 || k >= page_count) return action;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (!contents[i].Closed && contents[i].TabSheet == page_k) {
      action.record = static_cast<int>(i);
      if (k == active_page) action.new_active_page = k - 1;
      break;
    }
  }
  return action;
}

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_TAB_CONTENTS_H_
