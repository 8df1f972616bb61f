#include "core/log_files.h"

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
  std::string path = directory_;
  path.append(name).append(".log");
  // Stamp, text and line end go out in one write, so lines of two writers never interleave.
  std::string line = FormatDatePattern(kStampPattern, clock_(), locale_);
  line.append(text).append(kLineEnd);
  AppendToFile(path, line);
}

void LogFiles::LogAudit(std::string_view text) { WriteLog("audit", text); }

void LogFiles::LogError(std::string_view text) { WriteLog("error", text); }

void LogFiles::LogMessage(std::string_view host, std::string_view text) {
  std::string report;
  try {
    BuildMessagePath(host, clock_(), path_);
    // Refused before any folder is made for it: a path that will not be opened leaves no trace.
    if (path_.size() > kMaxPath) throw FileError(kInvalidName);
    folder_.assign(path_, 0, FolderPartLength(path_));
    // A folder that cannot be made shows up as the failed open that follows.
    ForceDirectoriesIn(folder_);
    line_.assign(text).append(kLineEnd);
    AppendToFile(path_, line_);
    return;
  } catch (const std::exception& e) {
    report = "LogMessage: ";
    report += e.what();
  }
  // Outside the handler: an error of the report itself leaves the call.
  LogError(report);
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
