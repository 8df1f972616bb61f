#include <windows.h>

#include "desktop/support/list_files.h"

namespace taldrum {

namespace {

struct ScopedFind {
  HANDLE handle;
  ~ScopedFind() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

}  // namespace

std::vector<std::string> ListFiles(const std::string& mask, int attributes) {
  std::vector<std::string> names;
  // An entry with a special attribute that the caller did not ask for is passed over.
  const DWORD excluded =
      static_cast<DWORD>(~attributes & (faHidden | faSysFile | faVolumeID | faDirectory));
  WIN32_FIND_DATAA data;
  ScopedFind find{FindFirstFileA(mask.c_str(), &data)};
  if (find.handle == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    if (data.dwFileAttributes & excluded) continue;
    names.push_back(name);
  } while (FindNextFileA(find.handle, &data));
  return names;
}

}  // namespace taldrum
