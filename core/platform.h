// What the core needs of the operating system. One back end per platform (platform-posix.cc,
// platform-win32.cc); each turns the system's error numbers into the system's texts in one place.
#ifndef TALDRUM_CORE_PLATFORM_H_
#define TALDRUM_CORE_PLATFORM_H_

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
