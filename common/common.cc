#include "common/common.h"

#include <string>

namespace taldrum {

namespace {

// Blank by the settings file's rule: bytes 0 to 32, which the next load trims away.
bool IsBlankLine(std::string_view line) {
  for (char c : line) {
    if (static_cast<unsigned char>(c) > 32) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ReadSectionList(const MemIniFile& settings, std::string_view section) {
  std::vector<std::string> values;
  // Each key is looked up again rather than its own line read, so duplicates yield their last
  // value and a keyless line the empty key's.
  for (const std::string& key : settings.ReadSection(section)) {
    values.push_back(settings.ReadString(section, key, ""));
  }
  return values;
}

void WriteSectionList(MemIniFile& settings, std::string_view section,
                      const std::vector<std::string>& lines) {
  settings.EraseSection(section);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsBlankLine(lines[i])) settings.WriteString(section, std::to_string(i), lines[i]);
  }
}

}  // namespace taldrum
