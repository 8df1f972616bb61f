#include "core/retention.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "core/platform.h"

namespace taldrum {

namespace {

namespace fs = std::filesystem;

// Case does not count: on Windows "AUDIT.LOG" is the audit log.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && SameName(name.substr(name.size() - suffix.size()), suffix);
}

// The system's own files in the directory, which no pattern may take for a message file.
bool IsSystemFile(std::string_view name) {
  for (const char* own : {"audit.log", "error.log", "taldrum.ini", "taldrum_service",
                          "taldrum_application"}) {
    if (SameName(name, own)) return true;
  }
  return EndsWithNoCase(name, ".exe") || EndsWithNoCase(name, ".dll");
}

std::chrono::system_clock::time_point ToSystem(fs::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(time));
}

std::string FailureText(const fs::path& path, const std::error_code& error) {
  return path.string() + ": " + error.message();
}

}  // namespace

RetentionPass RemoveOldMessageFiles(const std::string& directory, const FileNameShape& shape,
                                    std::chrono::system_clock::time_point cutoff,
                                    const std::atomic<bool>& stop) {
  RetentionPass pass;
  // Without its trailing separator, so that it equals the parent of the files directly in it.
  std::string trimmed = directory;
  while (trimmed.size() > 1 && IsPathDelimiter(trimmed.back())) trimmed.pop_back();
  const fs::path base(trimmed);
  const auto fail = [&](const fs::path& path, const std::error_code& error) {
    if (pass.failed++ == 0) pass.first_failure = FailureText(path, error);
  };
  std::set<fs::path> emptied;  // folders a removal may have left empty
  std::error_code error;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error);
  if (error) return pass;
  for (const fs::recursive_directory_iterator end; it != end && !stop; it.increment(error)) {
    if (error) {
      fail(base, error);
      break;
    }
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code entry_error;
    // Links are never followed: what they point to may lie outside the directory.
    if (entry.is_symlink(entry_error)) {
      if (entry.is_directory(entry_error)) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_directory(entry_error)) {
      if (it.depth() == 0 && SameName(name, "lang")) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(entry_error)) continue;
    if (it.depth() == 0 && IsSystemFile(name)) continue;
    const std::string relative = entry.path().lexically_relative(base).generic_string();
    if (!shape.Match(relative)) continue;
    // Asked afresh right before the removal: a file the receiver has just written to stays.
    const auto changed = fs::last_write_time(entry.path(), entry_error);
    if (entry_error || ToSystem(changed) >= cutoff) continue;
    const uintmax_t size = fs::file_size(entry.path(), entry_error);
    if (!fs::remove(entry.path(), entry_error) || entry_error) {
      fail(entry.path(), entry_error ? entry_error : std::make_error_code(std::errc::io_error));
      continue;
    }
    ++pass.removed;
    pass.bytes += size == static_cast<uintmax_t>(-1) ? 0 : size;
    emptied.insert(entry.path().parent_path());
  }
  // Deepest first, so that a parent is emptied by its children before it is looked at; only
  // folders that lost a file, and their parents, never the directory itself.
  std::set<fs::path, std::greater<>> folders;
  for (fs::path folder : emptied) {
    while (folder != base && folder.native().size() > base.native().size()) {
      folders.insert(folder);
      folder = folder.parent_path();
    }
  }
  for (const fs::path& folder : folders) {
    std::error_code folder_error;
    if (fs::is_empty(folder, folder_error) && !folder_error) fs::remove(folder, folder_error);
  }
  return pass;
}

std::string RetentionAuditLine(const RetentionPass& pass, const DateTime& cutoff) {
  if (pass.removed == 0) return {};
  char size[32];
  const double bytes = static_cast<double>(pass.bytes);
  if (bytes >= 1e9) {
    std::snprintf(size, sizeof size, "%.1f GB", bytes / 1e9);
  } else if (bytes >= 1e6) {
    std::snprintf(size, sizeof size, "%.1f MB", bytes / 1e6);
  } else if (bytes >= 1e3) {
    std::snprintf(size, sizeof size, "%.1f kB", bytes / 1e3);
  } else {
    std::snprintf(size, sizeof size, "%llu bytes", static_cast<unsigned long long>(pass.bytes));
  }
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", cutoff.year, cutoff.month, cutoff.day);
  return "Retention: " + std::to_string(pass.removed) + (pass.removed == 1 ? " file" : " files") +
         " removed (" + size + "), older than " + date;
}

std::string RetentionErrorLine(const RetentionPass& pass) {
  if (pass.failed == 0) return {};
  return "Retention: " + std::to_string(pass.failed) +
         (pass.failed == 1 ? " file" : " files") + " could not be removed, the first: " +
         pass.first_failure;
}

RetentionWorker::RetentionWorker(LogFiles files, const std::string& pattern, int keep_days, Now now)
    : files_(std::move(files)),
      shape_(pattern, files_.Locale()),
      keep_days_(keep_days),
      now_(now ? std::move(now) : Now(&std::chrono::system_clock::now)) {
  thread_ = std::thread([this] { Run(); });
}

RetentionWorker::~RetentionWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  thread_.join();
}

void RetentionWorker::Run() {
  for (;;) {
    // Beyond some centuries the cut-off would leave the clock's range; nothing is that old.
    const auto cutoff = now_() - std::chrono::hours(24) * std::min(keep_days_, 100000);
    const RetentionPass pass = RemoveOldMessageFiles(files_.Directory(), shape_, cutoff, stop_);
    // A log that cannot be written loses the line; the next pass comes all the same.
    try {
      const std::string audit = RetentionAuditLine(
          pass, LocalTimeOf(std::chrono::duration_cast<std::chrono::seconds>(
                                cutoff.time_since_epoch())
                                .count()));
      if (!audit.empty()) files_.LogAudit(audit);
      const std::string failure = RetentionErrorLine(pass);
      if (!failure.empty()) files_.LogError(failure);
    } catch (const std::exception&) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_.wait_for(lock, kInterval, [this] { return stop_.load(); })) return;
  }
}

}  // namespace taldrum
