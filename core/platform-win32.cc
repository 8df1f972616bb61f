#include "core/platform-win32.h"

#include <windows.h>

#include <time.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "core/scoped_handle-win32.h"

namespace taldrum {

namespace {

// WriteFile takes a DWORD count; larger texts go in pieces of this size.
constexpr size_t kMaxWriteChunk = 1u << 30;

// The Windows error numbers are the ones the logs speak, so they pass through unchanged. A write
// that succeeds without taking a byte can only mean a full disk.
int WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min(data.size(), kMaxWriteChunk));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr))
      return static_cast<int>(::GetLastError());
    if (written == 0) return ERROR_DISK_FULL;
    data.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// The parts end to end in `joined`, unless there is only one: WriteFile gathers nothing from
// memory for a buffered file, and one write keeps the lines of a file together.
std::string_view Joined(std::span<const std::string_view> parts, std::string& joined) {
  if (parts.size() == 1) return parts.front();
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  joined.reserve(size);
  for (std::string_view part : parts) joined.append(part);
  return joined;
}

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// True when the system takes `path` for a device rather than a file: a name such as "CON", "NUL",
// "COM1" or "LPT1.txt" in the last place. Such a name is never opened, so a serial port is not
// touched and a console or a pipe cannot hold the receiver.
bool NamesDevice(const std::string& path) {
  std::vector<char> full(MAX_PATH + 1);
  for (;;) {
    const DWORD n =
        ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return false;  // the open that follows reports what is wrong with the name
    if (n < full.size()) return std::string_view(full.data(), n).starts_with("\\\\.\\");
    full.resize(n + 1);
  }
}

// Only a file on a disk is read or written: whatever else a name reaches is refused like a folder.
bool IsDiskFile(HANDLE file) { return ::GetFileType(file) == FILE_TYPE_DISK; }

}  // namespace

const char kPathDelimiter = '\\';

bool IsPathDelimiter(char c) { return c == '\\' || c == ':'; }

std::string NativeFileName(std::string name) { return name; }

LeadByteTable AnsiLeadBytes() {
  LeadByteTable table{};
  for (int b = 0; b < 256; ++b) table[b] = ::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(b)) != 0;
  return table;
}

std::string DirectoryPart(std::string_view path, const LeadByteTable& lead_bytes) {
  size_t end = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (lead_bytes[c] && i + 1 < path.size()) {
      ++i;  // the trail byte may look like "\" in a double-byte code page
    } else if (IsPathDelimiter(path[i])) {
      end = i + 1;
    }
  }
  return std::string(path.substr(0, end));
}

DateTime LocalTimeOf(long long seconds) {
  const __time64_t t = seconds;
  struct tm tm {};
  _localtime64_s(&tm, &t);
  return DateTimeOf(tm);
}

DateTime CurrentLocalTime() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  DateTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  t.day_of_week = st.wDayOfWeek;
  return t;
}

std::optional<std::string> ExecutablePath() {
  // A longer buffer than MAX_PATH: a cut path would put every file into a wrong folder.
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= 32768) {
      ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableDirectory() {
  const std::optional<std::string> path = ExecutablePath();
  if (!path) return ".\\";
  return DirectoryPart(*path, AnsiLeadBytes());
}

bool DirectoryExists(const std::string& path) {
  if (HasNul(path)) return false;
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDir(const std::string& path) {
  return !HasNul(path) && ::CreateDirectoryA(path.c_str(), nullptr) != 0;
}

void AppendToFile(const std::string& path, std::span<const std::string_view> parts) {
  // The system would take the name only up to a NUL byte, which is another file. The logs call a
  // name the system cannot hold an invalid one, like a folder that is missing.
  if (HasNul(path)) throw FileError(ERROR_PATH_NOT_FOUND);
  if (NamesDevice(path)) throw FileError(ERROR_ACCESS_DENIED);
  // Appending and creating are one open; others may read while it is open, but not write.
  ScopedHandle file(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw FileError(static_cast<int>(::GetLastError()));
  if (!IsDiskFile(file.get())) throw FileError(ERROR_ACCESS_DENIED);
  std::string joined;
  if (const int error = WriteAll(file.get(), Joined(parts, joined))) throw FileError(error);
  if (!file.Close()) throw FileError(static_cast<int>(::GetLastError()));
}

// An open file would keep others from renaming or removing it: every append opens the file.
struct AppendFiles::Held {};

AppendFiles::AppendFiles() : held_(std::make_unique<Held>()) {}
AppendFiles::~AppendFiles() = default;
AppendFiles::AppendFiles(AppendFiles&&) noexcept = default;
AppendFiles& AppendFiles::operator=(AppendFiles&&) noexcept = default;

bool AppendFiles::AppendToHeld(const std::string&, std::span<const std::string_view>) {
  return false;
}

void AppendFiles::Append(const std::string& path, std::span<const std::string_view> parts) {
  AppendToFile(path, parts);
}

void AppendFiles::CloseAll() {}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (NamesDevice(path)) throw CannotOpenFileError(path, ERROR_ACCESS_DENIED);
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (IsMissing(error)) return std::nullopt;
    throw CannotOpenFileError(path, error);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  // Others may read the file meanwhile, but no one may be writing it.
  ScopedHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (IsMissing(error)) return std::nullopt;
    throw CannotOpenFileError(path, error);
  }
  if (!IsDiskFile(file.get())) throw CannotOpenFileError(path, ERROR_ACCESS_DENIED);
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      throw CannotOpenFileError(path, ::GetLastError());
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

void ReplaceFileContent(const std::string& path, std::string_view data) {
  // Without a name the temporary file would be made in the working folder.
  if (path.empty() || HasNul(path)) throw CannotCreateFileError(path, ERROR_PATH_NOT_FOUND);
  if (NamesDevice(path)) throw CannotCreateFileError(path, ERROR_ACCESS_DENIED);
  // A read-only file is the user's decision to keep it; the rename would otherwise not ask.
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    throw CannotCreateFileError(path, ERROR_ACCESS_DENIED);
  }
  const std::string temp = path + ".tmp" + std::to_string(::GetCurrentProcessId());
  {
    ScopedHandle file(::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw CannotCreateFileError(path, ::GetLastError());
    const bool written =
        WriteAll(file.get(), data) == ERROR_SUCCESS && ::FlushFileBuffers(file.get()) != 0;
    if (!file.Close() || !written) {
      ::DeleteFileA(temp.c_str());
      throw Error("Stream write error");
    }
  }
  if (!::MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileA(temp.c_str());
    throw CannotCreateFileError(path, error);
  }
}

std::string SystemErrorText(int code) {
  char buffer[1024];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  // The system ends its texts with a full stop and a line break; the messages add their own.
  while (n > 0 && (static_cast<unsigned char>(buffer[n - 1]) <= ' ' || buffer[n - 1] == '.')) --n;
  if (n == 0) return "Unknown error " + std::to_string(code);
  return std::string(buffer, n);
}

}  // namespace taldrum
