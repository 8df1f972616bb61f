// Listing the entries of a folder that match a wildcard mask, as the settings page offers the
// language files. One back end per platform (list_files-posix.cc, list_files-win32.cc).
#ifndef TALDRUM_DESKTOP_SUPPORT_LIST_FILES_H_
#define TALDRUM_DESKTOP_SUPPORT_LIST_FILES_H_

#include <string>
#include <vector>

namespace taldrum {

/// Attribute bits of the directory search; an entry of a special kind (hidden, system, volume
/// label, folder) is listed only when its bit is in the set, plain files always.
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;
constexpr int faSysFile = 0x04;
constexpr int faVolumeID = 0x08;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faAnyFile = 0x3F;

/// The names, without their folder part, of the entries that match `mask` (a path whose last part
/// may hold "*" and "?"), in the order the directory search returns them; "." and ".." left out.
/// Empty when nothing matches or the folder does not exist. Never throws for a missing folder.
std::vector<std::string> ListFiles(const std::string& mask, int attributes);

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_SUPPORT_LIST_FILES_H_
