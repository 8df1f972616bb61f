/*
 * Tests the window logic against real ini files in a temporary folder and a fake window that keeps
 * its pages in a plain list. The free functions are checked first with tables of cases, then
 * filling and saving the settings page on in-memory copies, then the whole show, save and search
 * page sequences. The fake serves both the logic and the sender tabs, so the two act on one page
 * list and a wrong order of calls shows up in it.
 */
#include "desktop/form_logic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using ::testing::ElementsAre;
using testing::ReadFileBytes;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFileBytes;

// Ends with a full stop of its own and must appear in the panel unchanged.
const std::string kBindError = "Could not bind socket. Address and port are already in use.";

// Text and colour both follow the started flag, not the error text: a failed start without a
// message still gives red and "Port 0: ". The colours are written as numbers, 65280 for clLime and
// 255 for clRed, to pin their values.
TEST(StatusPanelTest, TextAndColour) {
  struct Case {
    std::string word;
    TReceiverStatus status;
    std::string text;
    TColor color;
  } cases[] = {
      {"Port", {514, true, ""}, "Port 514: OK", 65280},
      {"Port", {0, true, ""}, "Port 0: OK", 65280},
      {"Port", {1514, false, kBindError}, "Port 1514: " + kBindError, 255},
      {"Port", {0, false, ""}, "Port 0: ", 255},  // the start-up failed before reading the port
      {"", {514, true, ""}, " 514: OK", 65280},   // no language file could be opened
      {"Puerto", {-1, true, ""}, "Puerto -1: OK", 65280},
      {"Port",
       {7, false, "Socket Error # 97\r\nAddress family"},
       "Port 7: Socket Error # 97\r\n"
       "Address family",
       255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusPanelText(c.word, c.status), c.text);
    EXPECT_EQ(StatusPanelColor(c.status), c.color) << c.text;
  }
}

TEST(StatusPanelTest, PanelTakesHalfTheBar) {
  // Integer division rounds down: 553 / 2 gives 276, the same as for 552.
  EXPECT_EQ(StatusPanelWidth(553), 276);
  EXPECT_EQ(StatusPanelWidth(552), 276);
  EXPECT_EQ(StatusPanelWidth(1), 0);
}

TEST(TypedLinesTest, SplitsAtEveryKindOfBreakAndJoinsBack) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\r\nb", {"a", "b"}},
      // Pasted text may bring lone CRs and LFs; each is a break, as the settings file reads them.
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"a\r\n", {"a", ""}},
      {"\r\n", {"", ""}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the CRs and LFs, so a failing case can be told from the others in the
    // output.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(TypedLines(c.text), c.lines);
  }
  EXPECT_EQ(JoinLines({"a", "", "b"}, "\r\n"), "a\r\n\r\nb");
  // Splitting the joined text gives the lines back, including the empty one in the middle.
  EXPECT_EQ(TypedLines(JoinLines({"a", "", "b"}, "\r\n")),
            (std::vector<std::string>{"a", "", "b"}));
}

// The rule compares the last byte with "." and nothing else, so the cases lie on both sides of it:
// "-" is one below, "/" one above, and LF far below.
TEST(ErrorBoxTextTest, FullStopAfterALaterByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"Stream write error", "Stream write error."},
      {"Done.", "Done."}, {"Failed!", "Failed!"},   // "!" comes before "."
      {"a-", "a-"},       {"a/", "a/."},            // "/" comes right after "."
      {"a\r\n", "a\r\n"}, {"caf\xE9", "caf\xE9."},  // bytes above 127 count as greater
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(ErrorBoxText(message), text) << message;
}

class SettingsPageTest : public ::testing::Test {
 protected:
  // The path of a file in the language folder, composed as the logic does it, so it can also be
  // compared with the path in an error message.
  std::string Lang(const std::string& name) const {
    return dir / ("lang" + std::string(1, kPathDelimiter) + name);
  }
  TempDir dir;
};

// Neither the missing settings file nor the missing language folder is an error: the page gets its
// defaults and an empty list of choices.
TEST_F(SettingsPageTest, DefaultsWithoutSettingsFileOrLanguageFolder) {
  const SettingsPageValues page = FillSettingsPage(MemIniFile(dir / "taldrum.ini"), dir.path());
  EXPECT_EQ(page.port, "514");
  EXPECT_EQ(page.buffer, "131072");
  EXPECT_EQ(page.file_name_format, "YYYY'\\'MMDD'.txt'");
  EXPECT_EQ(page.lang, "english.ini");
  EXPECT_TRUE(page.lang_list.empty());
  EXPECT_TRUE(page.only_substrings.empty());
  EXPECT_TRUE(page.ignore_substrings.empty());
}

// List entries are read whatever their keys are, "5" and "x" included, and lose the blanks in
// front of the value. notes.txt is there to show that the choices are limited to ini files.
TEST_F(SettingsPageTest, ValuesAsStoredWithoutValidation) {
  WriteFileBytes(Lang("english.ini"), "");
  WriteFileBytes(Lang("german.ini"), "");
  WriteFileBytes(Lang("notes.txt"), "");
  const MemIniFile copy = MemIniFile::FromText(
      "[taldrum]\nport=abc\nbuffer=99999999999\nfile_name_format=\nlang=missing.ini\n"
      "[only_substrings]\n0=error\n5=  warn\n[ignore_substrings]\nx=debug\n");
  const SettingsPageValues page = FillSettingsPage(copy, dir.path());
  EXPECT_EQ(page.port, "abc");
  EXPECT_EQ(page.buffer, "99999999999");
  EXPECT_EQ(page.file_name_format, "");  // present but empty: not the page's default
  EXPECT_EQ(page.lang, "missing.ini");
  // The order in which a folder lists its files is not fixed, so only the set of names is
  // compared.
  EXPECT_THAT(page.lang_list, UnorderedElementsAre("english.ini", "german.ini"));
  EXPECT_THAT(page.only_substrings, ElementsAre("error", "warn"));
  EXPECT_THAT(page.ignore_substrings, ElementsAre("debug"));
}

// A line's key is its position in the box, so a blank line leaves a gap: "alpha", "", "beta" are
// stored under 0 and 2. A line of blanks alone counts as blank, while the blanks around "spaced"
// are kept.
TEST_F(SettingsPageTest, SaveWritesKeysInOrderAndListsUnderLineIndexes) {
  MemIniFile copy = MemIniFile::FromText(
      "[other]\nk=v\n[ignore_substrings]\n0=old\n[taldrum]\nchange_file_name=60000\nport=1\n");
  SettingsPageValues typed;
  typed.port = "letters";
  typed.buffer = "131072";
  typed.file_name_format = "YYYY'\\'MMDD'.txt'";
  typed.lang = "german.ini";
  typed.only_substrings = {"alpha", "", "beta"};
  typed.ignore_substrings = {"  spaced  ", "   ", "\xE9t\xE9"};
  WriteSettingsPage(copy, typed);
  // Keys already in [taldrum] keep their place: port is replaced where it stood and
  // change_file_name survives. The old ignore section is dropped and comes back behind [taldrum]
  // without "0=old".
  EXPECT_EQ(copy.ToText(),
            "[other]\r\nk=v\r\n\r\n"
            "[taldrum]\r\nchange_file_name=60000\r\nport=letters\r\nbuffer=131072\r\n"
            "file_name_format=YYYY'\\'MMDD'.txt'\r\nlang=german.ini\r\n\r\n"
            "[ignore_substrings]\r\n0=  spaced  \r\n2=\xE9t\xE9\r\n\r\n"
            "[only_substrings]\r\n0=alpha\r\n2=beta\r\n\r\n");
}

// An empty list removes the section it had before, so old entries do not come back at the next
// start. The four keys are written even when empty.
TEST_F(SettingsPageTest, ListsWithoutEntriesLeaveNoSection) {
  MemIniFile copy = MemIniFile::FromText("[only_substrings]\n0=x\n");
  WriteSettingsPage(copy, SettingsPageValues{});
  EXPECT_EQ(copy.ToText(), "[taldrum]\r\nport=\r\nbuffer=\r\nfile_name_format=\r\nlang=\r\n\r\n");
}

// The window as the show sequence sees it.
// The window's pages as a list: kSettings, kSearch, and the senders' pages by record.
constexpr int kSettings = -1;
// Both markers are negative so that they cannot be mistaken for a sender's record, which counts
// from 0.
constexpr int kSearch = -2;

// A tab sheet as the translation sees it.
struct FakePage : TranslatableComponent {
  // The translation looks up the caption under this name, so it must match the key in the test's
  // language file.
  std::string Name() const override { return "TabSheet_Search"; }
  ComponentKind Kind() const override { return ComponentKind::kTabSheet; }
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& text) override { caption = text; }
  std::string caption = "Search";
};

// Most of the sender tabs' calls do nothing here; those that add, remove or count pages work on
// the same list as the search page, which lets the tests check indexes across both.
class FakeView : public MainFormView, public SenderTabsView {
 public:
  void SetTabLines(int lines) override { tab_lines = lines; }
  void ShowSettingsPage(const SettingsPageValues& values) override { page = values; }
  std::vector<TranslatableComponent*> Components() override {
    // Counts the requests and hands out no components, so TranslateForm has nothing to change and
    // the tests can still tell whether the show sequence got this far.
    ++translations;
    return {};
  }
  int ActivePage() const override { return active; }
  void SetActivePage(int page_index) override { active = page_index; }
  // Looked up in the list at each call and not stored, so it cannot go stale when pages are added
  // or removed.
  int SearchPageIndex() const override {
    const auto found = std::find(pages.begin(), pages.end(), kSearch);
    return found == pages.end() ? -1 : static_cast<int>(found - pages.begin());
  }
  std::vector<TranslatableComponent*> MakeSearchPage(const std::string& pattern) override {
    search_pattern = pattern;
    // Puts the page right behind the settings page: {kSettings, 0} becomes {kSettings, kSearch,
    // 0}.
    pages.insert(pages.begin() + 1, kSearch);
    if (active >= 1) ++active;  // the active page stays the active one, as toolkits keep it
    return {&search_page};
  }
  void SearchPageOpened() override { ++searches_opened; }
  void DestroySearchPage() override { Remove(SearchPageIndex()); }

  // The record itself is the list entry, so the expected lists read as the senders' records in
  // page order.
  void AddSenderPage(int index) override { pages.push_back(index); }
  void RemoveSenderPage(int, int page_index) override { Remove(page_index); }
  int PageCount() const override { return static_cast<int>(pages.size()); }
  void RefreshSenderBox(int) override {}
  void ShowFindBar(int, bool) override {}
  void SetFindResult(int, const std::string&) override {}
  void FocusSenderBox(int) override {}
  void CopyToClipboard(const std::string&) override {}
  void ShowCounts(const std::string&) override {}
  void ScheduleFlush(std::chrono::milliseconds) override {}

  void Remove(int page_index) {
    // ASSERT_NE returns from this function when it fails, so the page then stays in the list and
    // the later checks fail as well.
    ASSERT_NE(page_index, active);  // the logic chose another page first
    pages.erase(pages.begin() + page_index);
    // Pages behind the removed one move left: with page 2 active, removing page 1 makes it page 1.
    if (active > page_index) --active;
  }

  // Stays empty until the settings page is shown, which tells a show that stopped early from one
  // that showed empty values.
  std::optional<SettingsPageValues> page;
  int translations = 0;
  int tab_lines = -1;
  std::vector<int> pages = {kSettings};
  int active = 0;
  FakePage search_page;
  std::string search_pattern;
  int searches_opened = 0;
};

class MainFormLogicTest : public SettingsPageTest {
 protected:
  // Built from the folder of the base fixture, which must exist first; base class members are
  // constructed before these.
  MainFormLogic logic{dir.path()};
  FakeView view;
};

// A missing language file opens as an empty one, so after the show a lookup gives the default.
// Before the show there is no file at all, and the same lookup gives an empty text.
TEST_F(MainFormLogicTest, ShowWithoutAnyFile) {
  EXPECT_EQ(logic.GetLang("Port", "Port"), "");  // nothing open yet
  logic.FormShow(view);
  ASSERT_TRUE(view.page);
  EXPECT_EQ(view.page->port, "514");
  EXPECT_EQ(view.translations, 1);
  ASSERT_NE(logic.LangFile, nullptr);
  EXPECT_EQ(logic.GetLang("Port", "Port"), "Port");
  EXPECT_EQ(logic.StatusText({514, true, ""}), "Port 514: OK");
  logic.FormDestroy();
  EXPECT_EQ(logic.LangFile, nullptr);
}

// The key "port" answers a lookup of "Port", so case does not count, and the entry in section [x]
// is not used. A key present without a value gives the empty text, unlike an absent one.
TEST_F(MainFormLogicTest, LanguageFileNamedBySettings) {
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=german.ini\n");
  WriteFileBytes(Lang("german.ini"),
                 "[taldrum]\nport=Anschluss\nDone=Fertig\nSettingsSaveRestart=\n[x]\nPort=no\n");
  logic.FormShow(view);
  EXPECT_EQ(logic.GetLang("Port", "Port"), "Anschluss");
  EXPECT_EQ(logic.GetLang("Done", "Done"), "Fertig");
  EXPECT_EQ(logic.GetLang("SettingsSaveRestart", "To apply"), "");  // empty, not the default
  EXPECT_EQ(logic.GetLang("Other", "built-in"), "built-in");
}

TEST_F(MainFormLogicTest, UnreadableLanguageFileStopsBeforeThePage) {
  // Common file systems allow 255 bytes or characters in a name, so opening fails with an error
  // other than a missing file, which would be taken as empty.
  const std::string name(300, 'x');  // longer than any file name may be
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=" + name + "\n");
  WriteFileBytes(Lang("english.ini"), "");  // the folder exists, the name cannot
  try {
    logic.FormShow(view);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_THAT(std::string(error.what()),
                ::testing::StartsWith("Cannot open file \"" + Lang(name) + "\". "));
  }
  // The error comes before the page is filled and before the translation, and LangFile stays null;
  // the panel text therefore lacks its word but can still be made.
  EXPECT_FALSE(view.page);
  EXPECT_EQ(view.translations, 0);
  EXPECT_EQ(logic.LangFile, nullptr);
  EXPECT_EQ(logic.StatusText({514, true, ""}), " 514: OK");
}

TEST_F(MainFormLogicTest, SaveReadsTheFileAfreshAndKeepsWhatThePageDoesNotShow) {
  WriteFileBytes(dir / "taldrum.ini", "; comment\n[taldrum]\nchange_file_name = -1\n");
  logic.FormShow(view);
  // Changed behind the open window: the save must bring back 5 and [extra], not the -1 that was
  // there at the show.
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nchange_file_name=5\n[extra]\na=b\n");
  SettingsPageValues typed = *view.page;
  typed.only_substrings = {"x"};
  const DoneBox box = logic.SaveSettings(typed);
  EXPECT_EQ(box.title, "Done");
  EXPECT_EQ(box.text, "To apply settings, restart application/service");
  // The page was filled with defaults for the absent keys, and saving it writes them out as real
  // entries. The new list section goes behind [extra], at the end.
  EXPECT_EQ(ReadFileBytes(dir / "taldrum.ini"),
            "[taldrum]\r\nchange_file_name=5\r\nport=514\r\nbuffer=131072\r\n"
            "file_name_format=YYYY'\\'MMDD'.txt'\r\nlang=english.ini\r\n\r\n"
            "[extra]\r\na=b\r\n\r\n[only_substrings]\r\n0=x\r\n\r\n");
}

// FormShow is left out on purpose: LangFile is null, and saving must work all the same.
TEST_F(MainFormLogicTest, SaveWithoutLanguageFileHasEmptyBoxTexts) {
  const DoneBox box = logic.SaveSettings(SettingsPageValues{});
  EXPECT_EQ(box.title, "");
  EXPECT_EQ(box.text, "");
}

TEST_F(MainFormLogicTest, FailedSaveThrowsAndLeavesTheFolder) {
  // A folder with the file's name makes the write fail even for a user with full rights, which
  // taking away permissions might not.
  std::filesystem::create_directory(dir / "taldrum.ini");  // reads as no file, cannot be written
  try {
    logic.SaveSettings(SettingsPageValues{});
    FAIL() << "no error";
  } catch (const Error& error) {
    // "/" binds tighter than "+", so the path is put together first and then placed between the
    // quotes.
    EXPECT_THAT(std::string(error.what()),
                ::testing::StartsWith("Cannot create file \"" + dir / "taldrum.ini" + "\". "));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taldrum.ini"));
}

// The search page: Ctrl+Shift+F opens it after the settings page, over the files of the pattern
// saved now and in the language's texts; Ctrl+W on it or a middle click on its tab closes it.
TEST_F(MainFormLogicTest, SearchPageOpensAfterTheSettingsPageAndClosesByKeyOrMiddleClick) {
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=german.ini\nfile_name_format=%'.log'\n");
  WriteFileBytes(Lang("german.ini"), "[taldrum]\nTabSheet_Search=Suche\n");
  logic.FormShow(view);
  // The tabs get a lookup that returns the default text, so their own texts do not depend on the
  // language file.
  SenderTabs tabs(view, [](std::string_view, std::string_view text) { return std::string(text); });
  // Gives the sender record 0 and page 1, so the search page has something to push aside.
  tabs.GetTabIndex("10.0.0.1");
  EXPECT_TRUE(logic.KeyDown(view, tabs, Key::kF, true, true, KeyPlace::kElsewhere));
  EXPECT_THAT(view.pages, ElementsAre(kSettings, kSearch, 0));
  EXPECT_EQ(view.active, 1);
  EXPECT_EQ(view.search_pattern, "%'.log'");
  EXPECT_EQ(view.search_page.caption, "Suche");
  EXPECT_EQ(view.searches_opened, 1);
  // With two leading pages, page 2 is record 2 - 2 = 0; after the close, page 1 is record 1 - 1 =
  // 0 again.
  EXPECT_EQ(tabs.RecordOfPage(2), 0);  // the senders' pages start one later
  // Leaves the search page open in the background, so the same keys must now bring it forward
  // without making a second one.
  view.active = 0;
  EXPECT_TRUE(logic.KeyDown(view, tabs, Key::kF, true, true, KeyPlace::kElsewhere));
  EXPECT_EQ(view.searches_opened, 1);  // open already: only shown
  EXPECT_EQ(view.active, 1);

  // Plain W is left to the tabs, which do not claim it either, so the typed letter can go on to
  // the control.
  EXPECT_FALSE(logic.KeyDown(view, tabs, Key::kW, false, false, KeyPlace::kElsewhere));
  EXPECT_TRUE(logic.KeyDown(view, tabs, Key::kW, true, false, KeyPlace::kElsewhere));
  EXPECT_THAT(view.pages, ElementsAre(kSettings, 0));
  EXPECT_EQ(view.active, 0);  // the page to its left
  EXPECT_EQ(tabs.RecordOfPage(1), 0);

  logic.OpenSearchPage(view, tabs);
  // Closing must work from another page too, as a middle click does not activate the tab it hits.
  view.active = 2;  // the sender's
  logic.PageControlMouseUp(view, tabs, false, 1);
  EXPECT_EQ(view.SearchPageIndex(), 1);  // not the middle button
  logic.PageControlMouseUp(view, tabs, true, 1);
  EXPECT_THAT(view.pages, ElementsAre(kSettings, 0));
  EXPECT_EQ(view.active, 1);  // the sender's page stays the active one
  logic.PageControlMouseUp(view, tabs, true, -1);  // beside the tabs: nothing
  // Page 1 is now the sender's and also the active one, so the tabs have to choose another page
  // before they remove it, or the fake's assertion fails.
  logic.PageControlMouseUp(view, tabs, true, 1);   // the sender's tab: the tabs close it
  EXPECT_THAT(view.pages, ElementsAre(kSettings));
}

}  // namespace
}  // namespace taldrum
