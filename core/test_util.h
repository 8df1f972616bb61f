// Small fixtures the tests share: a temporary folder and whole-file reads and writes.
#ifndef TALDRUM_CORE_TEST_UTIL_H_
#define TALDRUM_CORE_TEST_UTIL_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace taldrum::testing {

/// A fresh empty folder, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's path, ending with the path separator.
  const std::string& path() const { return path_; }
  /// path() + name.
  std::string operator/(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

/// The whole file, byte for byte; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);
/// Writes `bytes` as the whole file, creating missing folders.
void WriteFileBytes(const std::string& path, std::string_view bytes);
bool FileExists(const std::string& path);

}  // namespace taldrum::testing

#endif  // TALDRUM_CORE_TEST_UTIL_H_
