// The main window's logic without any toolkit: the status panel, the show sequence, filling and
// saving the settings page, the interface language, and the search page's opening and closing by
// key and click. The views (desktop/qt, desktop/win32) only make widgets and forward their events
// here.
#ifndef TALDRUM_DESKTOP_FORM_LOGIC_H_
#define TALDRUM_DESKTOP_FORM_LOGIC_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/support/draw_panel_text.h"
#include "desktop/support/translate_form.h"
#include "core/settings.h"
#include "core/taldrum_main.h"
#include "desktop/sender_tabs.h"

namespace taldrum {

/// "Port N: OK" or "Port N: <error>", `port_word` standing for "Port".
std::string StatusPanelText(const std::string& port_word, const TReceiverStatus& status);
/// Green when the listener started, else red.
TColor StatusPanelColor(const TReceiverStatus& status);
/// Panel 0 takes half the bar.
inline int StatusPanelWidth(int client_width) { return client_width / 2; }

/// The text of the error box for a failure that escapes a handler: the message, plus "." when it
/// is not empty and its last byte comes after "." in the code page.
std::string ErrorBoxText(const std::string& message);

/// The texts of the settings page, as bytes.
struct SettingsPageValues {
  std::string port;
  std::string buffer;
  std::string file_name_format;
  std::string lang;
  std::vector<std::string> lang_list;  // the choices of the language box; never saved
  std::vector<std::string> only_substrings;
  std::vector<std::string> ignore_substrings;
};

/// The page as filled from a settings copy, with the page's defaults for absent keys; the
/// language choices are the "*.ini" entries of directory + "lang".
SettingsPageValues FillSettingsPage(const MemIniFile& copy, const std::string& directory);

/// The lines of a multi-line box's text as typed: split at CR LF, CR or LF (a lone one pasted
/// counts as a break, as the settings file would read it), not where the box wraps; none for an
/// empty text. And lines joined with `line_end` for such a box.
std::vector<std::string> TypedLines(const std::string& text);
std::string JoinLines(const std::vector<std::string>& lines, std::string_view line_end);

/// The save's changes to a fresh copy: the four keys as typed, then the ignore list, then the
/// only list, each box line under its index, blank lines left out.
void WriteSettingsPage(MemIniFile& copy, const SettingsPageValues& typed);

/// What the show sequence and the search page's opening and closing need of a window. Pages
/// are counted from 0, the settings page; the search page, while open, is page 1.
class MainFormView {
 public:
  virtual ~MainFormView() = default;
  /// How many lines a sender tab keeps (0: all), from the settings copy.
  virtual void SetTabLines(int lines) = 0;
  virtual void ShowSettingsPage(const SettingsPageValues& values) = 0;
  /// The components that the window owns, for TranslateForm.
  virtual std::vector<TranslatableComponent*> Components() = 0;

  virtual int ActivePage() const = 0;
  virtual void SetActivePage(int page) = 0;
  /// The search page's index; -1 while it is closed.
  virtual int SearchPageIndex() const = 0;
  /// Makes the search page over the message files that `file_name_format` names, as page 1,
  /// not active; returns its components, for TranslateForm.
  virtual std::vector<TranslatableComponent*> MakeSearchPage(
      const std::string& file_name_format) = 0;
  /// The search page, made and translated, lists its senders (SearchPage::Opened).
  virtual void SearchPageOpened() = 0;
  /// Removes the search page, which is not the active one; a search it runs stops.
  virtual void DestroySearchPage() = 0;
};

/// The title and text of the box shown after a save.
struct DoneBox {
  std::string title;
  std::string text;
};

/// The window's state and handlers that do not depend on a toolkit. Main thread only.
class MainFormLogic {
 public:
  /// `directory` is the executable's, ending with the path separator.
  explicit MainFormLogic(std::string directory) : directory_(std::move(directory)) {}

  /// The show sequence: a fresh settings copy (which also says how many lines a tab keeps), the
  /// language file, the settings page, the copy released, the translation. Throws where a step
  /// fails; what came before stays done.
  void FormShow(MainFormView& view);

  /// Writes the typed page into a fresh copy of the settings file and that copy to disk. Throws
  /// on failure, leaving the file as it was.
  DoneBox SaveSettings(const SettingsPageValues& typed) const;

  /// The key's value in section "taldrum" of the language file, `default_value` when absent; the
  /// empty text when no language file is open or the lookup fails.
  std::string GetLang(std::string_view key, std::string_view default_value) const;

  /// The status panel's text.
  std::string StatusText(const TReceiverStatus& status) const {
    return StatusPanelText(GetLang("Port", "Port"), status);
  }

  /// The label under the settings page's pattern: the file name that `pattern` gives now for a
  /// sample sender, below the executable's directory.
  std::string FileNameNowText(const std::string& pattern) const;

  /// Releases the language file.
  void FormDestroy() { LangFile.reset(); }

  /// Ctrl+Shift+F: opens the search page after the settings page, translated as the window was
  /// at its show, or shows it when open.
  void OpenSearchPage(MainFormView& view, SenderTabs& tabs);
  /// A middle click on its tab, or Ctrl+W on it: the page goes, a running search stops; the page
  /// to its left becomes active when it was the active one.
  void CloseSearchPage(MainFormView& view, SenderTabs& tabs);
  /// A key went down in the window: Ctrl+Shift+F, Ctrl+W on the search page, else the sender
  /// tabs' keys. True when it was one of the window's commands.
  bool KeyDown(MainFormView& view, SenderTabs& tabs, Key key, bool ctrl, bool shift,
               KeyPlace place);
  /// A mouse button released over the tab control, `page` being the tab under the pointer (-1
  /// for none): the middle button closes the search page or a sender's tab.
  void PageControlMouseUp(MainFormView& view, SenderTabs& tabs, bool middle_button, int page);

  const std::string& Directory() const { return directory_; }
  std::string SettingsPath() const { return directory_ + "taldrum.ini"; }

  /// The open language file; null until the show sequence opened one.
  std::unique_ptr<MemIniFile> LangFile;

 private:
  std::string directory_;
  mutable std::optional<LocaleValues> locale_;  // the system's, read at the first preview
};

/// The sender whose file name the settings page shows as an example.
constexpr std::string_view kSampleSender = "192.0.2.1";

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_FORM_LOGIC_H_
