// Helpers shared by the receiver core and the desktop application.
#ifndef TALDRUM_COMMON_COMMON_H_
#define TALDRUM_COMMON_COMMON_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace taldrum {

/// `a` when `flag` holds, else `b`.
template <typename T>
T IIF(bool flag, T a, T b) {
  return flag ? a : b;
}
inline std::string IIF(bool flag, const char* a, const char* b) { return flag ? a : b; }

/// The values of a section in the order of its keys, each key looked up again (so a duplicated
/// key yields its last value at both places, a keyless line the empty key's value).
std::vector<std::string> ReadSectionList(const MemIniFile& settings, std::string_view section);

/// Replaces the section by the non-blank lines of `lines`, each under its index among all lines.
void WriteSectionList(MemIniFile& settings, std::string_view section,
                      const std::vector<std::string>& lines);

/// A new list holding the same lines, in order.
inline std::vector<std::string> CopyStrings(const std::vector<std::string>& lines) { return lines; }

}  // namespace taldrum

#endif  // TALDRUM_COMMON_COMMON_H_
