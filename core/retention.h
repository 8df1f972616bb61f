// Retention: the service removes message files that have not changed for `keep_days` days, and the
// folders that this leaves empty. Opt-in; without `keep_days` nothing is ever removed.
#ifndef TALDRUM_CORE_RETENTION_H_
#define TALDRUM_CORE_RETENTION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/file_name_shape.h"
#include "core/log_files.h"

namespace taldrum {

/// What one pass did.
struct RetentionPass {
  size_t removed = 0;
  uintmax_t bytes = 0;
  size_t failed = 0;
  std::string first_failure;  // "<path>: <reason>" of the first file that could not be removed
};

/// Removes the files below `directory` whose relative path `shape` matches and whose last change
/// is before `cutoff`, then the folders that became empty; the directory itself stays, and so do
/// the logs, the settings, the programs and the folder "lang", whatever the pattern. Stops between
/// two files once `stop` holds. Any thread; never throws.
RetentionPass RemoveOldMessageFiles(const std::string& directory, const FileNameShape& shape,
                                    std::chrono::system_clock::time_point cutoff,
                                    const std::atomic<bool>& stop);

/// The audit line of a pass that removed something, for a cut-off on local date `cutoff`:
/// "Retention: 12 files removed (34.2 MB), older than 2026-11-17"; empty when nothing went.
std::string RetentionAuditLine(const RetentionPass& pass, const DateTime& cutoff);
/// The error line of a pass that failed on some files; empty when none failed.
std::string RetentionErrorLine(const RetentionPass& pass);

/// The audit line that says why a pattern keeps retention from running.
inline constexpr char kRetentionInactive[] =
    "Retention: inactive, the file name format names no date";

/// Runs a pass on a thread of its own at once and then once an hour, writing its lines with a
/// LogFiles of that thread's own (lines go out whole, so they never mix with the main thread's).
/// Destroying it stops a pass between two files and waits for the thread.
class RetentionWorker {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  /// `files`, a copy of the caller's, names the directory and writes the lines; its clock must
  /// be safe to call from any thread. `pattern` names the message files. Main thread.
  RetentionWorker(LogFiles files, const std::string& pattern, int keep_days, Now now);
  RetentionWorker(const RetentionWorker&) = delete;
  RetentionWorker& operator=(const RetentionWorker&) = delete;
  ~RetentionWorker();

  /// The time between two passes.
  static constexpr std::chrono::hours kInterval{1};

 private:
  void Run();

  LogFiles files_;  // used by the worker's thread only
  FileNameShape shape_;
  int keep_days_;
  Now now_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards the wait for the next pass
  std::condition_variable stopping_;
  std::thread thread_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_RETENTION_H_
