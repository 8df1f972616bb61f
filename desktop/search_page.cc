/*
 * Searches the stored message files on a thread of its own and shows the lines found on the search
 * page. A click checks the form, resets the shared state and starts the thread; the thread gathers
 * results file by file under the mutex, and a repeated poll moves them to the view. The view is
 * called from the poll and the click, not from the thread. The search sets its end state last, and
 * the poll that sees it joins the thread and writes the closing note. Cancelling only sets a flag,
 * which the thread notices by itself.
 */
#include "desktop/search_page.h"

#include <algorithm>
#include <charconv>

#include "core/error.h"

namespace taldrum {

namespace {

constexpr std::string_view kPage = kSearchPageName;
constexpr unsigned kLeftTop = kAnchorLeft | kAnchorTop;
constexpr unsigned kAll = kAnchorLeft | kAnchorTop | kAnchorRight | kAnchorBottom;

// Reads `digits` digits at `at`; -1 when they are not all there.
int Number(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + digits, value);
  // All the digits must be used up: "05" gives 5, while "5x" stops after one character and gives
  // -1.
  return error == std::errc() && end == text.data() + at + digits ? value : -1;
}

}  // namespace

const std::vector<ControlDescription>& SearchPageControls() {
  // The same columns as the settings page: four boxes of 121 pixels from 16, 143, 270 and 397.
  static const std::vector<ControlDescription> controls = {
      {kSearchPageName,
       ControlKind::kTabSheet,
       "PageControl1",
       {0, 0, 534, 266},
       kAll,
       "Search",
       -1},
      {"Label_SearchSender", ControlKind::kLabel, kPage, {16, 13, 34, 13}, kLeftTop, "Sender", -1},
      {"Label_SearchFrom", ControlKind::kLabel, kPage, {143, 13, 24, 13}, kLeftTop, "From", -1},
      {"Label_SearchTo", ControlKind::kLabel, kPage, {270, 13, 12, 13}, kLeftTop, "To", -1},
      {"Label_SearchRange",
       ControlKind::kLabel,
       kPage,
       {143, 57, 0, 13},
       kLeftTop,
       "yyyy-mm-dd hh:nn, by the files' names: the lines carry no time of their own",
       -1},
      {"Label_SearchText", ControlKind::kLabel, kPage, {16, 78, 22, 13}, kLeftTop, "Text", -1},
      {"Label_SearchNote",
       ControlKind::kLabel,
       kPage,
       {16, 249, 0, 13},
       kAnchorLeft | kAnchorBottom,
       "",
       -1},
      {"ComboBox_SearchSender",
       ControlKind::kDropDownList,
       kPage,
       {16, 32, 121, 21},
       kLeftTop,
       "",
       0},
      {"Edit_SearchFrom", ControlKind::kEdit, kPage, {143, 32, 121, 21}, kLeftTop, "", 1},
      {"Edit_SearchTo", ControlKind::kEdit, kPage, {270, 32, 121, 21}, kLeftTop, "", 2},
      {"Edit_SearchText", ControlKind::kEdit, kPage, {16, 97, 248, 21}, kLeftTop, "", 3},
      {"CheckBox_SearchCase",
       ControlKind::kCheckBox,
       kPage,
       {270, 99, 121, 17},
       kLeftTop,
       "Match case",
       4},
      {"Button_Search", ControlKind::kButton, kPage, {397, 95, 75, 25}, kLeftTop, "Search", 5},
      {"ProgressBar_Search",
       ControlKind::kProgressBar,
       kPage,
       {16, 126, 502, 8},
       kAnchorLeft | kAnchorTop | kAnchorRight,
       "",
       -1},
      {"ListView_SearchResults", ControlKind::kListView, kPage, {16, 138, 502, 106}, kAll, "", 6},
  };
  return controls;
}

std::optional<DateTime> ParseSearchTime(std::string_view text, bool end_of_day) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // An empty field is no error; it leaves that side of the period open.
  if (text.empty()) return std::nullopt;
  DateTime t;
  t.year = Number(text, 0, 4);
  t.month = text.size() > 4 && text[4] == '-' ? Number(text, 5, 2) : -1;
  t.day = text.size() > 7 && text[7] == '-' ? Number(text, 8, 2) : -1;
  bool valid = t.year >= 0 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
  if (text.size() == 10) {
    // As the end of the period, a bare date takes in its whole day: 2024-05-01 becomes 23:59:59 on
    // that day, while as the start it is 00:00:00.
    t.hour = end_of_day ? 23 : 0;
    t.minute = end_of_day ? 59 : 0;
    t.second = end_of_day ? 59 : 0;
  } else if ((text.size() == 16 || text.size() == 19) && text[10] == ' ' && text[13] == ':') {
    t.hour = Number(text, 11, 2);
    t.minute = Number(text, 14, 2);
    // A time without seconds takes in its whole minute as an end, so 10:30 becomes 10:30:59. With
    // seconds written, they are used as they stand.
    t.second =
        text.size() == 19 ? (text[16] == ':' ? Number(text, 17, 2) : -1) : (end_of_day ? 59 : 0);
    valid = valid && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
            t.second >= 0 && t.second <= 59;
  } else {
    valid = false;
  }
  if (!valid) {
    throw Error("\"" + std::string(text) + "\" is no date and time: write yyyy-mm-dd or " +
                "yyyy-mm-dd hh:nn");
  }
  return t;
}

SearchPage::SearchPage(SearchPageView& view, std::string directory, std::string file_name_format,
                       LocaleValues locale, GetLangFunction get_lang)
    : view_(view),
      directory_(std::move(directory)),
      shape_(file_name_format, locale),
      get_lang_(std::move(get_lang)) {}

SearchPage::~SearchPage() { Stop(); }

void SearchPage::Stop() {
  // Set before the join, so that a running search breaks off instead of being waited for to its
  // end. The thread uses this object's members and must be over before they are destroyed.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void SearchPage::Opened() {
  senders_ = SendersOf(ListMessageFiles(directory_, shape_));
  // The entry for all senders goes first, so each sender's place in the list is one more than its
  // index in senders_.
  std::vector<std::string> choices = {get_lang_("SearchAllSenders", "all")};
  choices.insert(choices.end(), senders_.begin(), senders_.end());
  view_.SetSenderChoices(choices);
  view_.SetSearchButton(get_lang_("Button_Search", "Search"));
}

void SearchPage::SearchClicked(const SearchForm& form) {
  if (Running()) {
    // The thread stops between two blocks; the poll that sees it says so.
    cancel_ = true;
    return;
  }
  SearchQuery query;
  // Everything that can be refused is checked before anything is cleared, so a mistyped date
  // leaves the previous results on the page.
  query.from = ParseSearchTime(form.from, false);
  query.to = ParseSearchTime(form.to, true);
  if (form.text.empty()) throw Error(get_lang_("SearchNoText", "Type the text to look for"));
  query.text = form.text;
  query.match_case = form.match_case;
  if (form.sender > 0 && static_cast<size_t>(form.sender) <= senders_.size()) {
    // Choice 2 is senders_[1]. Choice 0, or one out of range, sets no host.
    query.host = senders_[static_cast<size_t>(form.sender) - 1];
  }
  // Cleared together with the view's rows, because ResultActivated takes a row number as an index
  // into results_.
  results_.clear();
  view_.ClearSearchResults();
  view_.SetSearchNote("");
  view_.SetSearchProgress(0);
  view_.SetSearchButton(get_lang_("SearchCancel", "Cancel"));
  // Must be reset before the thread starts, or a search after a cancelled one would stop at once.
  cancel_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    found_.clear();
    bytes_done_ = 0;
    bytes_total_ = 0;
    // A leftover end would make the next poll take the new search for finished and wait in join
    // for it.
    end_.reset();
  }
  thread_ = std::thread([this, query = std::move(query)] { Search(query); });
  view_.ScheduleSearchPoll(kPollInterval);
}

void SearchPage::Search(SearchQuery query) {
  // Listed afresh: files come and go while the window runs.
  const std::vector<StoredFile> files =
      SelectFiles(ListMessageFiles(directory_, shape_), shape_, query);
  uint64_t total = 0;
  for (const StoredFile& file : files) total += file.size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_total_ = total;
  }
  LineScanner scanner(query.text, query.match_case);
  size_t found = 0;
  bool capped = false;
  std::vector<SearchResult> batch;
  for (const StoredFile& file : files) {
    if (cancel_ || capped) break;
    std::atomic<uint64_t> read{0};
    scanner.ScanFile(
        file.path,
        [&](uint64_t line, std::string_view text) {
          // Tested before the line is counted, so only a match beyond the limit marks the search
          // as capped. Exactly kMaxSearchResults matches still end as done.
          if (found == kMaxSearchResults) {
            capped = true;
            return false;
          }
          ++found;
          batch.push_back({file.host, file.relative, file.path, line,
                           std::string(text.substr(0, kResultTextLength))});
          return true;
        },
        cancel_, &read);
    // Taken once for each file, after its scan, so the poll is not kept waiting while a file is
    // read. A file's lines and its size therefore become visible together.
    std::lock_guard<std::mutex> lock(mutex_);
    found_.insert(found_.end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
    batch.clear();
    bytes_done_ += file.size;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set last, when all results are already in found_. A cancelled search is reported as cancelled
  // even if it had also reached the limit.
  end_ = cancel_ ? End::kCancelled : capped ? End::kCapped : End::kDone;
}

void SearchPage::Poll() {
  if (!Running()) return;
  std::vector<SearchResult> found;
  std::optional<End> end;
  int percent = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the whole batch in one step, so the lock is not held during the calls to the view. The
    // end is read under the same lock, so once it is set no results are left behind.
    found.swap(found_);
    end = end_;
    // With no bytes to read the share is 0, which also avoids dividing by zero; 3 of 8 bytes give
    // 37, rounded down.
    percent = bytes_total_ == 0 ? 0 : static_cast<int>(bytes_done_ * 100 / bytes_total_);
  }
  if (!found.empty()) {
    // The view gets the results first, since the next statement moves their strings away.
    view_.AddSearchResults(found);
    results_.insert(results_.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
  }
  if (!end) {
    view_.SetSearchProgress(percent);
    // Each poll orders the next one, and the chain ends with the poll that sees the end.
    view_.ScheduleSearchPoll(kPollInterval);
    return;
  }
  thread_.join();
  // A search that was cut short keeps the share it had reached.
  view_.SetSearchProgress(*end == End::kDone ? 100 : percent);
  view_.SetSearchButton(get_lang_("Button_Search", "Search"));
  const std::string count = std::to_string(results_.size());
  switch (*end) {
    case End::kDone:
      view_.SetSearchNote(count + " " + get_lang_("SearchFound", "lines found"));
      break;
    case End::kCapped:
      view_.SetSearchNote(count + " " +
                          get_lang_("SearchCapped", "lines found; the search stopped there"));
      break;
    case End::kCancelled:
      view_.SetSearchNote(count + " " + get_lang_("SearchCancelled", "lines found; cancelled"));
      break;
  }
}

void SearchPage::ResultActivated(size_t row) {
  if (row >= results_.size()) return;
  const SearchResult& result = results_[row];
  const FileExcerpt excerpt = ReadLinesAround(result.path, result.line, kViewerContext);
  std::string title = result.path;
  if (!excerpt.whole) {
    const uint64_t lines =
        static_cast<uint64_t>(std::count(excerpt.text.begin(), excerpt.text.end(), '\n'));
    title += ", " + get_lang_("SearchLines", "lines") + " " + std::to_string(excerpt.first_line) +
             "-" + std::to_string(excerpt.first_line + std::max<uint64_t>(lines, 1) - 1);
  }
  view_.ShowFile(title, excerpt.text, result.line - excerpt.first_line + 1);
}

std::vector<SearchColumn> SearchColumns(const SearchPage::GetLangFunction& get_lang) {
  return {{get_lang("SearchColumnSender", "Sender"), 90},
          {get_lang("SearchColumnFile", "File"), 150},
          {get_lang("SearchColumnLine", "Line"), 50},
          {get_lang("SearchColumnText", "Text"), 400}};
}

}  // namespace taldrum
