/*
 * Walks the keys of one language section in order, finds each one's component by a linear scan
 * over the names, and rewrites the caption of the first match.
 */
#include "desktop/support/translate_form.h"

namespace taldrum {

void TranslateForm(const MemIniFile& lang_file, std::string_view section,
                   const std::vector<TranslatableComponent*>& components) {
  const std::vector<std::string> keys = lang_file.ReadSection(section);
  for (const std::string& key : keys) {
    TranslatableComponent* component = nullptr;
    for (TranslatableComponent* candidate : components) {
      if (SameName(candidate->Name(), key)) {
        component = candidate;
        break;
      }
    }
    if (!component) continue;
    const ComponentKind kind = component->Kind();
    // Checked after the search, so a kOther component still hides a later one of the same name.
    if (kind == ComponentKind::kOther) continue;
    const std::string value = lang_file.ReadString(section, key, component->Caption());
    component->SetCaption(kind == ComponentKind::kGroupBox ? " " + value + " " : value);
  }
}

}  // namespace taldrum
