/*
 * Carries settings and language texts between the ini files and an abstract window, and decides
 * what its keys and clicks do to the search page. Showing the window opens the language file that
 * later text lookups share; saving works on its own copy of the settings, so the two do not depend
 * on each other. Opening and closing the search page must keep the window's page list and the
 * sender tabs' count of leading pages in step, since the tabs map pages to senders by that count.
 */
#include "desktop/form_logic.h"

#include "desktop/support/common.h"
#include "desktop/support/list_files.h"
#include "core/log_files.h"
#include "core/platform.h"
#include "desktop/log_view.h"

namespace taldrum {

namespace {

constexpr std::string_view kSection = "taldrum";

// Relies on the directory already ending with the separator, since none is put between it and
// "lang".
std::string LangFolder(const std::string& directory) { return directory + "lang" + kPathDelimiter; }

}  // namespace

std::string StatusPanelText(const std::string& port_word, const TReceiverStatus& status) {
  return port_word + " " + std::to_string(status.ListenPort) + ": " +
         IIF(status.Started, std::string("OK"), status.StartError);
}

TColor StatusPanelColor(const TReceiverStatus& status) {
  return IIF<TColor>(status.Started, clLime, clRed);
}

std::string ErrorBoxText(const std::string& message) {
  // The cast matters where char is signed: byte 0xE9 would be negative and get no full stop. "/"
  // (47) comes after "." (46) and gets one, "!" (33) does not.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

// Numbers stay texts and are not checked, so "port=abc" reaches the box as "abc". A key that is
// present but empty stays empty; the defaults are for absent keys.
SettingsPageValues FillSettingsPage(const MemIniFile& copy, const std::string& directory) {
  SettingsPageValues values;
  values.port = copy.ReadString(kSection, "port", "514");
  values.buffer = copy.ReadString(kSection, "buffer", "131072");
  values.file_name_format = copy.ReadString(kSection, "file_name_format", "YYYY'\\'MMDD'.txt'");
  values.lang = copy.ReadString(kSection, "lang", "english.ini");
  values.lang_list = ListFiles(LangFolder(directory) + "*.ini", faAnyFile);
  values.only_substrings = ReadSectionList(copy, "only_substrings");
  values.ignore_substrings = ReadSectionList(copy, "ignore_substrings");
  return values;
}

void WriteSettingsPage(MemIniFile& copy, const SettingsPageValues& typed) {
  copy.WriteString(kSection, "port", typed.port);
  copy.WriteString(kSection, "buffer", typed.buffer);
  copy.WriteString(kSection, "file_name_format", typed.file_name_format);
  copy.WriteString(kSection, "lang", typed.lang);
  // Writing a list builds its section anew, which moves it to the end of the file; hence this
  // order of calls is also the order of the sections.
  WriteSectionList(copy, "ignore_substrings", CopyStrings(typed.ignore_substrings));
  WriteSectionList(copy, "only_substrings", CopyStrings(typed.only_substrings));
}

void MainFormLogic::FormShow(MainFormView& view) {
  {
    const MemIniFile copy(SettingsPath());
    // An invalid or negative value is no bound the user meant: the default holds.
    const int tab_lines = copy.ReadInteger(kSection, "tab_lines", kDefaultTabLines);
    // 0 passes through as "keep all lines"; -5, for example, becomes the default.
    view.SetTabLines(tab_lines >= 0 ? tab_lines : kDefaultTabLines);
    const std::string lang = copy.ReadString(kSection, "lang", "english.ini");
    // The new file is constructed before the assignment, so when opening it throws, LangFile keeps
    // its former value and the page is not filled.
    LangFile = std::make_unique<MemIniFile>(LangFolder(directory_) + lang);
    view.ShowSettingsPage(FillSettingsPage(copy, directory_));
  }
  TranslateForm(*LangFile, kSection, view.Components());
}

DoneBox MainFormLogic::SaveSettings(const SettingsPageValues& typed) const {
  // Read again at each save, so keys and sections that the page does not show keep the values they
  // have on disk now.
  MemIniFile copy(SettingsPath());
  WriteSettingsPage(copy, typed);
  copy.UpdateFile();
  return {GetLang("Done", "Done"),
          GetLang("SettingsSaveRestart", "To apply settings, restart application/service")};
}

std::string MainFormLogic::FileNameNowText(const std::string& pattern) const {
  // Kept for later calls, as the text may be asked for again with each changed pattern.
  if (!locale_) locale_ = SystemLocaleValues();
  LogFiles files(directory_, &CurrentLocalTime, *locale_);
  files.FileNameFormat = pattern;
  std::string path = files.MessageFilePath(kSampleSender, CurrentLocalTime());
  // With directory "/a/", the path "/a/b.txt" shows as "b.txt"; a path elsewhere is shown whole.
  if (path.starts_with(directory_)) path.erase(0, directory_.size());
  return GetLang("FileNameNow", "File name now") + ": " + path;
}

std::string MainFormLogic::GetLang(std::string_view key, std::string_view default_value) const {
  // Without a language file even the default is withheld, so captions built from it start with an
  // empty word, as in " 514: OK".
  if (!LangFile) return "";
  try {
    return LangFile->ReadString(kSection, key, default_value);
  } catch (...) {
    // A failed lookup shows as a missing text, never as a failure of the caller.
    return "";
  }
}

// Search page -----------------------------------------------------------------------------------

void MainFormLogic::OpenSearchPage(MainFormView& view, SenderTabs& tabs) {
  if (view.SearchPageIndex() < 0) {
    // The pattern as the settings file has it now: the files on disk are its.
    const MemIniFile settings(SettingsPath());
    const std::vector<TranslatableComponent*> components =
        view.MakeSearchPage(settings.ReadString(kSection, "file_name_format", ""));
    // The new page pushes the senders' pages one to the right; until the tabs know, they would
    // take page 2 for the second sender instead of the first.
    tabs.SetLeadingPages(2);
    if (LangFile) TranslateForm(*LangFile, kSection, components);
    view.SearchPageOpened();
  }
  view.SetActivePage(view.SearchPageIndex());
}

void MainFormLogic::CloseSearchPage(MainFormView& view, SenderTabs& tabs) {
  const int page = view.SearchPageIndex();
  if (page < 0) return;
  // The view may only destroy a page that is not active, so the neighbour is chosen first.
  if (view.ActivePage() == page) view.SetActivePage(page - 1);
  tabs.SetLeadingPages(1);
  view.DestroySearchPage();
}

bool MainFormLogic::KeyDown(MainFormView& view, SenderTabs& tabs, Key key, bool ctrl, bool shift,
                            KeyPlace place) {
  if (ctrl && shift && key == Key::kF) {
    OpenSearchPage(view, tabs);
    return true;
  }
  const int search = view.SearchPageIndex();
  // The check for >= 0 keeps a closed search page (-1) from matching a window whose active page is
  // also -1.
  if (ctrl && key == Key::kW && search >= 0 && view.ActivePage() == search) {
    CloseSearchPage(view, tabs);
    return true;
  }
  return tabs.KeyDown(key, ctrl, shift, place);
}

void MainFormLogic::PageControlMouseUp(MainFormView& view, SenderTabs& tabs, bool middle_button,
                                       int page) {
  // A click beside the tabs gives -1, the same as a closed search page's index; without the check
  // it would not be passed on to the tabs.
  if (middle_button && page >= 0 && page == view.SearchPageIndex()) {
    CloseSearchPage(view, tabs);
    return;
  }
  tabs.PageControlMouseUp(middle_button, page);
}

// A wrapping box reports its display lines, so the whole text is split at the line breaks
// instead.
std::vector<std::string> TypedLines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    // Steps over the LF of a CR LF pair, so "a\r\nb" gives two lines and not an empty third
    // between them.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    // A moved-from string has no specified content, so it is emptied before the next line.
    line.clear();
  }
  // What follows the last break is a line even when empty: "a\r\n" gives "a" and "".
  lines.push_back(std::move(line));
  return lines;
}

// Not a full inverse of TypedLines: no lines and one empty line both join to an empty text, which
// splits to no lines.
std::string JoinLines(const std::vector<std::string>& lines, std::string_view line_end) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += line_end;
    text += lines[i];
  }
  return text;
}

}  // namespace taldrum
