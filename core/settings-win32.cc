// Names of the settings file compare by the system's upper-case mapping for the ANSI code page,
// in which letters beyond ASCII have a case too: "é" and "É" in code page 1252.
#include <windows.h>

#include <string>

#include "core/settings.h"

namespace taldrum {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  std::string upper_a(a);
  std::string upper_b(b);
  ::CharUpperBuffA(upper_a.data(), static_cast<DWORD>(upper_a.size()));
  ::CharUpperBuffA(upper_b.data(), static_cast<DWORD>(upper_b.size()));
  return upper_a == upper_b;
}

}  // namespace taldrum
