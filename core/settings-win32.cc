// Names of the settings file compare by the system's upper-case mapping for the ANSI code page,
// in which letters beyond ASCII have a case too: "é" and "É" in code page 1252.
#include <windows.h>

#include <string>

#include "core/settings.h"

namespace taldrum {

std::string UpperName(std::string_view name) {
  std::string upper(name);
  ::CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  return upper;
}

}  // namespace taldrum
