// What the core needs of the operating system. One back end per platform (platform-posix.cc,
// platform-win32.cc); each turns the system's error numbers into the system's texts in one place.
#ifndef TALDRUM_CORE_PLATFORM_H_
#define TALDRUM_CORE_PLATFORM_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/date_pattern.h"

namespace taldrum {

/// The current local time, with milliseconds.
DateTime CurrentLocalTime();
/// The local date and time of `seconds` since 1970 (UTC), without milliseconds.
DateTime LocalTimeOf(long long seconds);

/// The running executable's full path as the system reports it; nullopt when the system cannot
/// tell, with errno (GetLastError() on Windows) saying why.
std::optional<std::string> ExecutablePath();
/// The running executable's directory, ending with its path separator; the working folder ("./"
/// or ".\\") when the executable's path is unknown.
std::string ExecutableDirectory();

/// The path separator the platform writes between folders ("/" or "\").
extern const char kPathDelimiter;
/// True for a byte that ends a path's folder part: "/" on POSIX; "\" and ":" on Windows.
bool IsPathDelimiter(char c);
/// A message file name in the platform's form: "\" separates folders on every platform.
std::string NativeFileName(std::string name);

/// True when `path` names an existing folder.
bool DirectoryExists(const std::string& path);
/// Creates one folder whose parent exists; false on failure.
bool CreateDir(const std::string& path);

/// Appends `parts`, end to end, to `path` in one open-write-close, creating the file when missing
/// (one step, so two writers never truncate each other). Throws FileError.
void AppendToFile(const std::string& path, std::span<const std::string_view> parts);
/// AppendToFile() with one part.
inline void AppendToFile(const std::string& path, std::string_view data) {
  AppendToFile(path, std::span<const std::string_view>(&data, 1));
}

/// Message files kept open between appends, so that a file written again and again is not opened
/// and closed each time. A kept file is written only while its path still names it with the same
/// owner and permissions: a file renamed or removed (a rotation) or made read-only is opened anew
/// by the next append, with AppendToFile()'s errors. Files not written for a few seconds are
/// closed. Where an open file would keep others from renaming or removing it (Windows), nothing is
/// kept and every append opens the file. Used by one thread.
class AppendFiles {
 public:
  AppendFiles();
  ~AppendFiles();
  /// A copy holds nothing open: the files stay with the original.
  AppendFiles(const AppendFiles&) : AppendFiles() {}
  AppendFiles& operator=(const AppendFiles& other) {
    if (this != &other) CloseAll();
    return *this;
  }
  AppendFiles(AppendFiles&&) noexcept;
  AppendFiles& operator=(AppendFiles&&) noexcept;

  /// Appends `parts` to `path` when it is held open and still names the held file; false, having
  /// written nothing, when it does not. Throws FileError when the write fails.
  bool AppendToHeld(const std::string& path, std::span<const std::string_view> parts);
  /// AppendToFile(), keeping the file open for the appends that follow.
  void Append(const std::string& path, std::span<const std::string_view> parts);
  /// Closes every file.
  void CloseAll();

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

/// The whole content of `path`; nullopt when no file of that name exists (a folder counts as
/// none). Throws Error("Cannot open file \"<path>\". <system text>") when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

/// Replaces `path` with `data` in one step: a temporary file beside it, then a rename, so a failed
/// write keeps the former file. Throws Error("Cannot create file \"<path>\". <system text>") or
/// Error("Stream write error").
void ReplaceFileContent(const std::string& path, std::string_view data);

/// The system's description of one of its error numbers.
std::string SystemErrorText(int code);

}  // namespace taldrum

#endif  // TALDRUM_CORE_PLATFORM_H_
