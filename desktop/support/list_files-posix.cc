#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <memory>

#include "desktop/support/list_files.h"
#include "core/platform.h"

namespace taldrum {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<std::string> ListFiles(const std::string& mask, int attributes) {
  std::string folder;
  std::string pattern = mask;
  for (size_t i = mask.size(); i > 0; --i) {
    if (IsPathDelimiter(mask[i - 1])) {
      folder = mask.substr(0, i);
      pattern = mask.substr(i);
      break;
    }
  }
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A leading "*" matches a leading "." too: the directory search of the platform the names
    // come from knows no such rule, hidden entries are chosen by attribute instead.
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    if (name[0] == '.' && !(attributes & faHidden)) continue;
    if (!(attributes & faDirectory)) {
      struct stat info;
      if (stat((folder + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace taldrum
