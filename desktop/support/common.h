// Small helpers of the desktop application's window.
#ifndef TALDRUM_DESKTOP_SUPPORT_COMMON_H_
#define TALDRUM_DESKTOP_SUPPORT_COMMON_H_

#include <string>
#include <vector>

namespace taldrum {

/// `a` when `flag` holds, else `b`.
template <typename T>
T IIF(bool flag, T a, T b) {
  return flag ? a : b;
}
inline std::string IIF(bool flag, const char* a, const char* b) { return flag ? a : b; }

/// A new list holding the same lines, in order.
inline std::vector<std::string> CopyStrings(const std::vector<std::string>& lines) { return lines; }

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_SUPPORT_COMMON_H_
