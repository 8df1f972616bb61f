// The writers of the audit log, the error log and the message files.
#ifndef TALDRUM_CORE_LOG_FILES_H_
#define TALDRUM_CORE_LOG_FILES_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/date_pattern.h"
#include "core/error.h"  // FileError, which the writers throw
#include "core/platform.h"

namespace taldrum {

/// The current local time; tests put a fixed clock in its place.
using Clock = std::function<DateTime()>;

/// A message on its way to its file: the sender's address as text and the message text. Both
/// point into storage that the caller keeps for the call.
struct Message {
  std::string_view host;
  std::string_view text;
};

/// Writes lines below one executable's directory. Every call opens its file, writes and closes
/// it again, so other programs may move or delete the files at any time. Main thread only.
class LogFiles {
 public:
  /// `directory` ends with the path separator; every file goes below it.
  LogFiles(std::string directory, Clock clock, LocaleValues locale);

  /// Appends "yyyy.mm.dd hh:nn:ss " + text + CR LF to directory + name + ".log". Throws FileError.
  void WriteLog(std::string_view name, std::string_view text);
  /// WriteLog("audit", text).
  void LogAudit(std::string_view text);
  /// WriteLog("error", text).
  void LogError(std::string_view text);
  /// Appends each message's text + CR LF to the message file that FileNameFormat, the time and
  /// its host name, creating missing folders: one open, write and close per file, its lines in
  /// message order, files in the order of their first message; no file stays open. A failure
  /// becomes the error-log line "LogMessage: " + its text, once per message it costs (a path that
  /// is too long is reported before any file is written). Only an error of such a LogError call
  /// leaves, once every file has been tried.
  void LogMessages(std::span<const Message> messages);
  /// LogMessages() for one message.
  void LogMessage(std::string_view host, std::string_view text);

  /// The message file's path for `host` at `moment`: FormatDatePattern(FileNameFormat), every "%"
  /// replaced by host, below the directory.
  std::string MessageFilePath(std::string_view host, const DateTime& moment) const;

  const std::string& Directory() const { return directory_; }
  const LocaleValues& Locale() const { return locale_; }
  DateTime Now() const { return clock_(); }

  /// The message file name pattern; set once by the receiver's start-up.
  std::string FileNameFormat;
  /// Sees every line of the audit and the error log ("audit" or "error", and the text without
  /// stamp or line end) before it is written, so a host can show it where its administrator
  /// looks (the journal); also when the file cannot be written. Empty: nothing else sees them.
  std::function<void(std::string_view name, std::string_view text)> OnLogLine;

 private:
  void BuildMessagePath(std::string_view host, const DateTime& moment, std::string& path) const;

  /// The path for `host` at `moment`, worked out once per second and sender unless the pattern
  /// can name milliseconds; valid until the next call.
  const std::string& CachedMessagePath(std::string_view host, const DateTime& moment);

  // The files of one LogMessages() call, in the order of their first message. Entries beyond
  // `files_used_` keep their storage for the next call.
  struct PendingFile {
    std::string path;
    std::vector<std::string_view> parts;  // each message's text, then its line end
    size_t messages = 0;
  };
  PendingFile& FileFor(const std::string& path);
  /// Creates the folders of the file's path and appends its parts. Throws FileError.
  void Append(const PendingFile& file);

  std::string directory_;
  Clock clock_;
  LocaleValues locale_;
  // Buffers kept between calls, so a message costs no fresh allocations for them.
  std::string path_;
  std::string folder_;

  // Message paths of one second, by sender, for the pattern `cached_format_`.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> cached_paths_;
  std::string cached_format_;
  DateTime cached_second_;
  bool format_names_milliseconds_ = true;

  std::vector<PendingFile> files_;
  size_t files_used_ = 0;
  AppendFiles open_files_;  // message files, kept open between hand-overs
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> file_index_;
};

/// Creates folder `dir` and its missing parents. False when one could not be made; never throws.
bool ForceDirectories(std::string dir);

/// The longest message file path, in characters, that is opened.
constexpr size_t kMaxPath = 259;

}  // namespace taldrum

#endif  // TALDRUM_CORE_LOG_FILES_H_
