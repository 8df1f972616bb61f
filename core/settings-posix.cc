// Names of the settings file compare by ASCII case here: the 8-bit text is UTF-8, in which a byte
// above 127 is no letter of its own.
#include "core/settings.h"

namespace taldrum {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

}  // namespace taldrum
