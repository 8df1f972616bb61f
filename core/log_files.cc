#include "core/log_files.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "core/error.h"
#include "core/platform.h"

namespace taldrum {

namespace {

constexpr std::string_view kStampPattern = "yyyy.mm.dd hh:nn:ss ";
constexpr std::string_view kLineEnd = "\r\n";
// The system's number for a name it will not open.
constexpr int kInvalidName = 3;

bool SameSecond(const DateTime& a, const DateTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

/// Length of `path` up to and including its last path delimiter; 0 when it has none.
size_t FolderPartLength(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsPathDelimiter(path[i - 1])) return i;
  }
  return 0;
}

// Works on the caller's buffer, so the usual case (the folder exists) copies nothing.
bool ForceDirectoriesIn(std::string& dir) {
  if (!dir.empty() && dir.back() == kPathDelimiter) dir.pop_back();
  // A folder part equal to the whole ends with a delimiter: a drive ("C:") or a root.
  if (dir.size() < 3 || DirectoryExists(dir) || FolderPartLength(dir) == dir.size()) return true;
  std::string parent = dir.substr(0, FolderPartLength(dir));
  return ForceDirectoriesIn(parent) && CreateDir(dir);
}

}  // namespace

LogFiles::LogFiles(std::string directory, Clock clock, LocaleValues locale)
    : directory_(std::move(directory)), clock_(std::move(clock)), locale_(std::move(locale)) {}

void LogFiles::WriteLog(std::string_view name, std::string_view text) {
  if (OnLogLine) OnLogLine(name, text);
  std::string path = directory_;
  path.append(name).append(".log");
  // Stamp, text and line end go out in one write, so lines of two writers never interleave.
  std::string line = FormatDatePattern(kStampPattern, clock_(), locale_);
  line.append(text).append(kLineEnd);
  AppendToFile(path, line);
}

void LogFiles::LogAudit(std::string_view text) { WriteLog("audit", text); }

void LogFiles::LogError(std::string_view text) { WriteLog("error", text); }

void LogFiles::LogMessages(std::span<const Message> messages) {
  std::exception_ptr report_error;
  // One "LogMessage: " line per message a failure costs; an error of the report itself leaves
  // once every file has been tried.
  const auto report = [&](const char* failure, size_t messages_lost) {
    const std::string line = std::string("LogMessage: ") + failure;
    for (size_t n = 0; n < messages_lost; ++n) {
      try {
        LogError(line);
      } catch (...) {
        if (!report_error) report_error = std::current_exception();
      }
    }
  };

  files_used_ = 0;
  file_index_.clear();
  // The files of the last few senders: a short list is quicker to look through than a path is to
  // work out and hash. It holds while the second, and with it every path, stays the same.
  constexpr size_t kRecent = 8;
  std::array<std::pair<std::string_view, size_t>, kRecent> recent;  // sender, its file in files_
  size_t recent_count = 0;
  DateTime recent_moment;
  for (const Message& message : messages) {
    try {
      const DateTime moment = clock_();
      if (format_names_milliseconds_ || !SameSecond(moment, recent_moment)) recent_count = 0;
      recent_moment = moment;
      const auto known =
          std::find_if(recent.begin(), recent.begin() + recent_count,
                       [&](const auto& entry) { return entry.first == message.host; });
      size_t index;
      if (known != recent.begin() + recent_count) {
        index = known->second;
      } else {
        const std::string& path = CachedMessagePath(message.host, moment);
        // Refused before any folder is made for it: a path that will not be opened leaves no
        // trace.
        if (path.size() > kMaxPath) throw FileError(kInvalidName);
        index = static_cast<size_t>(&FileFor(path) - files_.data());
        recent[recent_count < kRecent ? recent_count++ : index % kRecent] = {message.host, index};
      }
      PendingFile& file = files_[index];
      file.parts.push_back(message.text);
      file.parts.push_back(kLineEnd);
      ++file.messages;
    } catch (const std::exception& e) {
      report(e.what(), 1);
    }
  }
  for (size_t i = 0; i < files_used_; ++i) {
    const PendingFile& file = files_[i];
    try {
      Append(file);
    } catch (const std::exception& e) {
      // A failed append has stored none of the file's messages: each is reported, as it would
      // have been on its own.
      report(e.what(), file.messages);
    }
  }
  if (report_error) std::rethrow_exception(report_error);
}

void LogFiles::LogMessage(std::string_view host, std::string_view text) {
  const Message message{host, text};
  LogMessages(std::span<const Message>(&message, 1));
}

LogFiles::PendingFile& LogFiles::FileFor(const std::string& path) {
  // By path, not by scanning: a hand-over from many senders has many files.
  const auto [slot, added] = file_index_.try_emplace(path, files_used_);
  if (!added) return files_[slot->second];
  if (files_used_ == files_.size()) files_.emplace_back();
  PendingFile& file = files_[files_used_++];
  file.path.assign(path);
  file.parts.clear();
  file.messages = 0;
  return file;
}

void LogFiles::Append(const PendingFile& file) {
  // A file still open from an earlier append has its folder.
  if (open_files_.AppendToHeld(file.path, file.parts)) return;
  folder_.assign(file.path, 0, FolderPartLength(file.path));
  // A folder that cannot be made shows up as the failed open that follows.
  ForceDirectoriesIn(folder_);
  open_files_.Append(file.path, file.parts);
}

const std::string& LogFiles::CachedMessagePath(std::string_view host, const DateTime& moment) {
  if (cached_format_ != FileNameFormat) {
    cached_format_ = FileNameFormat;
    cached_paths_.clear();
    // "z" is the only specifier of milliseconds; an inserted locale pattern might hold one too.
    // Quoted text is not told apart: a quoted "z" only costs the cache.
    format_names_milliseconds_ = false;
    for (const std::string* pattern :
         {&FileNameFormat, &locale_.short_date_format, &locale_.long_date_format,
          &locale_.short_time_format, &locale_.long_time_format}) {
      if (pattern->find_first_of("zZ") != std::string::npos) format_names_milliseconds_ = true;
    }
  }
  if (format_names_milliseconds_) {
    BuildMessagePath(host, moment, path_);
    return path_;
  }
  if (!SameSecond(moment, cached_second_)) {
    cached_paths_.clear();
    cached_second_ = moment;
  }
  auto found = cached_paths_.find(host);
  if (found == cached_paths_.end()) {
    BuildMessagePath(host, moment, path_);
    found = cached_paths_.emplace(std::string(host), path_).first;
  }
  return found->second;
}

std::string LogFiles::MessageFilePath(std::string_view host, const DateTime& moment) const {
  std::string path;
  BuildMessagePath(host, moment, path);
  return path;
}

void LogFiles::BuildMessagePath(std::string_view host, const DateTime& moment,
                                std::string& path) const {
  std::string name = FormatDatePattern(FileNameFormat, moment, locale_);
  // Replaced after formatting, so a "%" in quoted text counts too; the host is not scanned again.
  if (name.find('%') != std::string::npos) {
    std::string replaced;
    replaced.reserve(name.size() + 4 * host.size());
    for (char c : name) {
      if (c == '%') {
        replaced.append(host);
      } else {
        replaced.push_back(c);
      }
    }
    name = std::move(replaced);
  }
  // Always below the directory: a leading separator in the name only doubles one.
  path.assign(directory_);
  path.append(NativeFileName(std::move(name)));
}

bool ForceDirectories(std::string dir) { return ForceDirectoriesIn(dir); }

}  // namespace taldrum
