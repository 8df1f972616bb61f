#include "core/retention.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "core/message_search.h"
#include "core/platform.h"

namespace taldrum {

namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point ToSystem(fs::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(time));
}

}  // namespace

RetentionPass RemoveOldMessageFiles(const std::string& directory, const FileNameShape& shape,
                                    std::chrono::system_clock::time_point cutoff,
                                    const std::atomic<bool>& stop) {
  RetentionPass pass;
  // The same files a search finds: the pattern's, never the system's own.
  const std::vector<StoredFile> files = ListMessageFiles(directory, shape);
  std::set<fs::path> emptied;  // folders a removal may have left empty
  for (const StoredFile& file : files) {
    if (stop) break;
    const fs::path path(file.path);
    std::error_code error;
    // Asked right before the removal: a file the receiver has just written to stays.
    const auto changed = fs::last_write_time(path, error);
    if (error || ToSystem(changed) >= cutoff) continue;
    const uintmax_t size = fs::file_size(path, error);
    const bool removed = fs::remove(path, error);
    if (error) {
      if (pass.failed++ == 0) pass.first_failure = file.path + ": " + error.message();
      continue;
    }
    if (!removed) continue;  // gone meanwhile: another program's doing
    ++pass.removed;
    pass.bytes += size == static_cast<uintmax_t>(-1) ? 0 : size;
    emptied.insert(path.parent_path());
  }
  // Deepest first, so that a parent is emptied by its children before it is looked at; only
  // folders that lost a file, and their parents, never the directory itself.
  std::string trimmed = directory;
  while (trimmed.size() > 1 && IsPathDelimiter(trimmed.back())) trimmed.pop_back();
  const fs::path base(trimmed);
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
  return "Retention: " + std::to_string(pass.failed) + (pass.failed == 1 ? " file" : " files") +
         " could not be removed, the first: " + pass.first_failure;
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
          pass,
          LocalTimeOf(
              std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count()));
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
