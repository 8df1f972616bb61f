// The one error type of the system: a failure carrying the text that ends up in a log line or a box.
#ifndef TALDRUM_CORE_ERROR_H_
#define TALDRUM_CORE_ERROR_H_

#include <stdexcept>
#include <string>

namespace taldrum {

/// A failure with its user-facing message. Handlers catch it (and any std::exception) over their
/// whole body and log `what()` behind their prefix.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

/// A failed file operation: the message is the text chosen by `code`, the system's error number
/// in the Windows numbering the logs speak (2, 3, 4, 5, 32, 112, ...).
class FileError : public Error {
 public:
  explicit FileError(int code);
  int code() const { return code_; }

  /// "File not found", "Invalid filename", "Too many open files", "File access denied" or
  /// "I/O error %d".
  static std::string TextFor(int code);

 private:
  int code_;
};

// The texts of the failures that carry the system's own words, one form each for every back end;
// `code` is the back end's error number (errno, GetLastError(), WSAGetLastError()).

/// Error("Cannot open file \"<path>\". <system text>").
Error CannotOpenFileError(const std::string& path, int code);
/// Error("Cannot create file \"<path>\". <system text>").
Error CannotCreateFileError(const std::string& path, int code);
/// Error("Socket Error # <code>\r\n<system text>").
Error SocketError(int code);

}  // namespace taldrum

#endif  // TALDRUM_CORE_ERROR_H_
