// Searching the stored message files for a plain substring: which files a sender and a time range
// select, and the scan of a file's lines at the speed of reading it.
#ifndef TALDRUM_CORE_MESSAGE_SEARCH_H_
#define TALDRUM_CORE_MESSAGE_SEARCH_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date_pattern.h"
#include "core/file_name_shape.h"

namespace taldrum {

/// A message file found below the directory.
struct StoredFile {
  std::string path;      // full path
  std::string relative;  // below the directory, folders separated by "/"
  std::string host;      // the sender the name holds; empty when the pattern names none
  uintmax_t size = 0;
};

/// What to look for. The stored lines carry no time of their own: the range selects files by the
/// time their names say (by their last change when the pattern names no date), so it is as fine
/// as the pattern.
struct SearchQuery {
  std::string host;  // empty: every sender
  std::optional<DateTime> from;
  std::optional<DateTime> to;
  std::string text;  // must not be empty
  bool match_case = true;
};

/// The message files below `directory` that `shape` matches, sorted by path; the logs, the
/// settings, the programs and the folder "lang" are never among them. Any thread; never throws.
std::vector<StoredFile> ListMessageFiles(const std::string& directory, const FileNameShape& shape);

/// The senders of `files`, each once, ordered by address.
std::vector<std::string> SendersOf(const std::vector<StoredFile>& files);

/// The files of `files` whose sender and time the query's sender and range allow.
std::vector<StoredFile> SelectFiles(const std::vector<StoredFile>& files,
                                    const FileNameShape& shape, const SearchQuery& query);

/// Finds the lines that hold a text: one pass over a file's bytes in blocks of a fixed buffer, no
/// allocation per line or per file. One thread at a time.
class LineScanner {
 public:
  LineScanner(std::string text, bool match_case);

  /// Called for each line that holds the text: its number (from 1) and its bytes without the
  /// line end (valid during the call). Returns false to stop the scan.
  using Hit = std::function<bool(uint64_t line, std::string_view text)>;

  /// Scans the file at `path`; false when it could not be read. Stops early when `hit` returns
  /// false or `stop` holds. `bytes_read` grows as the file is read.
  bool ScanFile(const std::string& path, const Hit& hit, const std::atomic<bool>& stop,
                std::atomic<uint64_t>* bytes_read = nullptr);

  /// Scans bytes already in memory, as ScanFile does a file's. Returns false when `hit` stopped it.
  bool ScanBytes(std::string_view bytes, const Hit& hit);

 private:
  // Scans the complete lines of `block`, whose first line is number `line`; returns false when
  // `hit` stopped it, and counts the lines it passed into `line`.
  bool ScanLines(std::string_view block, uint64_t& line, const Hit& hit);
  size_t Find(std::string_view haystack, size_t from) const;
  bool EqualAt(const char* at) const;

  std::string text_;
  std::string folded_;  // text_ in lower case, when case does not count
  bool match_case_;
  std::vector<char> buffer_;
};

/// Lines of a file around one of them, for a view that must not take in a file of any size.
struct FileExcerpt {
  std::string text;         // the lines as stored, line ends included
  uint64_t first_line = 1;  // the number of the text's first line in the file
  bool whole = true;        // the text is the whole file
};

/// The lines `line` - `context` to `line` + `context` of the file at `path` (numbered from 1), read
/// in blocks. Throws Error when the file cannot be read.
FileExcerpt ReadLinesAround(const std::string& path, uint64_t line, uint64_t context);

/// At most this many results: a search that finds more stops there and says so.
inline constexpr size_t kMaxSearchResults = 10000;

}  // namespace taldrum

#endif  // TALDRUM_CORE_MESSAGE_SEARCH_H_
