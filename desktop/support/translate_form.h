// Replacing the captions of a window's components by the texts of a language file. The window's
// toolkit supplies the components through TranslatableComponent; the rules live here once.
#ifndef TALDRUM_DESKTOP_SUPPORT_TRANSLATE_FORM_H_
#define TALDRUM_DESKTOP_SUPPORT_TRANSLATE_FORM_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace taldrum {

/// The kinds of component that the translation tells apart. A view reports the first of these
/// that its widget is (or derives from), in this order; kOther for everything else.
enum class ComponentKind { kGroupBox, kLabel, kButton, kTabSheet, kCheckBox, kOther };

/// One component that a window owns, as the translation sees it. Captions are 8-bit bytes.
class TranslatableComponent {
 public:
  virtual ~TranslatableComponent() = default;
  virtual std::string Name() const = 0;
  virtual ComponentKind Kind() const = 0;
  virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
};

/// For each key of `section` in file order: the first component whose name equals the key without
/// regard to case gets the key's value as its caption (a group box " " + value + " "); kinds
/// outside the list, and keys that name no component, change nothing. A key given twice is
/// applied twice, so its last value stays.
void TranslateForm(const MemIniFile& lang_file, std::string_view section,
                   const std::vector<TranslatableComponent*>& components);

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_SUPPORT_TRANSLATE_FORM_H_
