// Fuzz target: a message's way to its file. Any bytes give the pattern, the moment, the sender's
// address and the text; LogMessage builds the name ("%" replaced by the address), creates the
// folders and appends the line, below a temporary folder that is emptied after every input. The
// formatted name holds at most 256 bytes before the replacement, the path stays below the folder,
// and the message is either appended to the file its path names or reported by one error-log
// line (or, when the pattern made a folder of the error log, to the caller). Patterns whose name
// climbs out with ".." are skipped: the settings may do that on purpose, the fuzzer must not.
//
// Input: 12 bytes of moment and address (missing bytes read as 0), then the pattern up to the
// first line feed, then the message text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/log_files.h"
#include "core/platform.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plain array: it must outlive the exit handler that removes the folder.
char folder_name[] = "/tmp/taldrum-fuzz-path.XXXXXX";

const std::string& Folder() {
  static const std::string folder = [] {
    if (::mkdtemp(folder_name) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder_name, ignored);
    });
    return std::string(folder_name) + "/";
  }();
  return folder;
}

bool ClimbsOut(const std::string& relative) {
  size_t begin = 0;
  while (begin <= relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(begin, end - begin, "..") == 0) return true;
    begin = end + 1;
  }
  return false;
}

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s: %s\n", what, path.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 12;
  uint8_t header[kHeader] = {};
  std::memcpy(header, data, size < kHeader ? size : kHeader);
  std::string_view rest(reinterpret_cast<const char*>(data) + (size < kHeader ? size : kHeader),
                        size < kHeader ? 0 : size - kHeader);
  const size_t line_end = rest.find('\n');
  const std::string pattern(rest.substr(0, line_end));
  const std::string text(line_end == std::string_view::npos ? "" : rest.substr(line_end + 1));

  uint16_t year;
  std::memcpy(&year, header, sizeof year);
  const taldrum::DateTime moment{1 + year % 9999,        1 + header[2] % 12, 1 + header[3] % 31,
                                 header[4] % 24,         header[5] % 60,     header[6] % 60,
                                 (header[7] * 4) % 1000, header[7] % 7};
  // The sender is always a dotted address: the network decides nothing else of the path.
  const std::string host = std::to_string(header[8]) + "." + std::to_string(header[9]) + "." +
                           std::to_string(header[10]) + "." + std::to_string(header[11]);

  const std::string& folder = Folder();
  taldrum::LogFiles files(
      folder, [&] { return moment; }, taldrum::LocaleValues());
  files.FileNameFormat = pattern;
  const std::string path = files.MessageFilePath(host, moment);
  const std::string name = taldrum::FormatDatePattern(pattern, moment, taldrum::LocaleValues());
  if (name.size() > 256) Fail("a name of more than 256 bytes", name);
  std::string replaced;
  for (char c : name) replaced += c == '%' ? host : std::string(1, c);
  if (path != folder + taldrum::NativeFileName(replaced)) Fail("a path not made of the name", path);
  if (ClimbsOut(path.substr(folder.size()))) return 0;

  const std::string former = Read(path);
  bool thrown = false;
  try {
    files.LogMessage(host, text);
  } catch (const std::exception&) {
    thrown = true;
  }
  // A pattern may name the error log as a folder ("'error.log'/x"), which then takes its place:
  // a failure can only be reported to the caller, whose guard takes it. Never otherwise.
  if (thrown && !fs::is_directory(folder + "error.log")) Fail("reported by throwing", path);
  const std::string errors = Read(folder + "error.log");
  const bool stored = Read(path) == former + text + "\r\n";
  const bool reported = errors.size() > 20 && errors.compare(20, 12, "LogMessage: ") == 0 &&
                        errors.find("\r\n") == errors.size() - 2;
  if (!thrown && stored == reported && !(stored && path == folder + "error.log")) {
    Fail(stored ? "stored and reported" : "neither stored nor reported", path);
  }

  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  return 0;
}
