// The search page without any toolkit: a page the user opens after the settings page (Ctrl+Shift+F)
// to look through the stored message files by sender, time range and a plain substring. The
// search runs on a thread of its own, so intake and the live tabs go on; the page takes its
// results in on the main thread whenever the view's timer asks. A view implements SearchPageView.
#ifndef TALDRUM_DESKTOP_SEARCH_PAGE_H_
#define TALDRUM_DESKTOP_SEARCH_PAGE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/date_pattern.h"
#include "core/message_search.h"
#include "desktop/form_description.h"

namespace taldrum {

/// The page's component name; it is never among the window's controls until opened.
constexpr std::string_view kSearchPageName = "TabSheet_Search";

/// The search page's controls, placed in the page like the settings page's; their tab order is
/// their own, after the window's, and they exist only while the page is open.
const std::vector<ControlDescription>& SearchPageControls();

/// One line found.
struct SearchResult {
  std::string host;   // the sender, "" when the pattern names none
  std::string file;   // below the directory, "/" between folders
  std::string path;   // full path
  uint64_t line = 0;  // from 1
  std::string text;   // the line's bytes, cut at kResultTextLength
};
constexpr size_t kResultTextLength = 500;

/// What the page's controls hold when Search is pressed, as typed.
struct SearchForm {
  int sender = 0;  // the row of the sender box: 0 for every sender
  std::string from;
  std::string to;
  std::string text;
  bool match_case = false;
};

/// "yyyy-mm-dd" or "yyyy-mm-dd hh:nn[:ss]" as a moment; a day alone is its first second, or its
/// last with `end_of_day`. nullopt for an empty text. Throws Error for anything else.
std::optional<DateTime> ParseSearchTime(std::string_view text, bool end_of_day);

/// What the search page needs of a window. Main thread only.
class SearchPageView {
 public:
  virtual ~SearchPageView() = default;
  /// The choices of the sender box; the first one stands for every sender and is chosen.
  virtual void SetSenderChoices(const std::vector<std::string>& choices) = 0;
  /// The button reads `caption` ("Search", or "Cancel" while a search runs).
  virtual void SetSearchButton(const std::string& caption) = 0;
  virtual void SetSearchProgress(int percent) = 0;
  virtual void ClearSearchResults() = 0;
  /// Appends rows to the results list, in order.
  virtual void AddSearchResults(std::span<const SearchResult> results) = 0;
  /// The line under the results: how many were found, or why the search stopped.
  virtual void SetSearchNote(const std::string& text) = 0;
  /// Calls SearchPage::Poll() after `delay`, on the main thread.
  virtual void ScheduleSearchPoll(std::chrono::milliseconds delay) = 0;
  /// Shows `text` read-only under `title`, scrolled to its line `line` (from 1) and with it
  /// selected.
  virtual void ShowFile(const std::string& title, const std::string& text, uint64_t line) = 0;
};

/// The search page's state and handlers. Main thread only, except where a member says otherwise.
class SearchPage {
 public:
  using GetLangFunction = std::function<std::string(std::string_view, std::string_view)>;
  /// How often a running search's results and progress reach the page.
  static constexpr std::chrono::milliseconds kPollInterval{50};

  /// `directory` is the executable's; the message files are those `file_name_format` makes.
  SearchPage(SearchPageView& view, std::string directory, std::string file_name_format,
             LocaleValues locale, GetLangFunction get_lang);
  /// Stops a running search and waits for its thread.
  ~SearchPage();
  SearchPage(const SearchPage&) = delete;
  SearchPage& operator=(const SearchPage&) = delete;

  /// The page was opened: the sender box lists "all" and the senders that have files.
  void Opened();
  /// The button: starts a search of `form`, or cancels the one running. Throws Error for a time
  /// the page cannot read or an empty text, leaving the page as it was.
  void SearchClicked(const SearchForm& form);
  /// Takes in what the search found since the last poll; at its end, says how it ended.
  void Poll();
  /// A double click on row `row` of the results: its file is shown at its line, with the lines
  /// around it when the file is long.
  void ResultActivated(size_t row);
  /// The lines shown before and after a result's line.
  static constexpr uint64_t kViewerContext = 5000;

  bool Running() const { return thread_.joinable(); }
  const std::vector<SearchResult>& Results() const { return results_; }
  /// The senders the box lists after "all".
  const std::vector<std::string>& Senders() const { return senders_; }

 private:
  enum class End { kDone, kCapped, kCancelled };
  /// The search's thread.
  void Search(SearchQuery query);
  void Stop();

  SearchPageView& view_;
  std::string directory_;
  FileNameShape shape_;
  GetLangFunction get_lang_;
  std::vector<std::string> senders_;
  std::vector<SearchResult> results_;  // what the list shows

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;                 // guards the members below, which the thread fills
  std::vector<SearchResult> found_;  // not yet taken in by Poll()
  uint64_t bytes_done_ = 0;
  uint64_t bytes_total_ = 0;
  std::optional<End> end_;
};

/// A column of the results list: its heading in the interface language, and its width in pixels
/// (the last one's where the list does not stretch it over the rest).
struct SearchColumn {
  std::string caption;
  int width = 0;
};
/// The results list's columns: sender, file, line and text.
std::vector<SearchColumn> SearchColumns(const SearchPage::GetLangFunction& get_lang);

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_SEARCH_PAGE_H_
