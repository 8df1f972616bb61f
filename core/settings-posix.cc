// Names of the settings file compare by ASCII case here: the 8-bit text is UTF-8, in which a byte
// above 127 is no letter of its own.
#include "core/settings.h"

namespace taldrum {

std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace taldrum
