/*
 * Turns error numbers into message texts: FileError picks from a short table, while the three
 * functions put the system's own words behind a fixed opening.
 */
#include "core/error.h"

#include "core/platform.h"

namespace taldrum {

// TextFor is static because the text is needed for the base class before this object exists.
FileError::FileError(int code) : Error(TextFor(code)), code_(code) {}

std::string FileError::TextFor(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    default: return "I/O error " + std::to_string(code);
  }
}

Error CannotOpenFileError(const std::string& path, int code) {
  return Error("Cannot open file \"" + path + "\". " + SystemErrorText(code));
}

Error CannotCreateFileError(const std::string& path, int code) {
  return Error("Cannot create file \"" + path + "\". " + SystemErrorText(code));
}

Error SocketError(int code) {
  return Error("Socket Error # " + std::to_string(code) + "\r\n" + SystemErrorText(code));
}

}  // namespace taldrum
