#include "desktop/form_logic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

const std::string kBindError = "Could not bind socket. Address and port are already in use.";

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
  EXPECT_EQ(StatusPanelWidth(553), 276);
  EXPECT_EQ(StatusPanelWidth(552), 276);
  EXPECT_EQ(StatusPanelWidth(1), 0);
}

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
  std::string Lang(const std::string& name) const {
    return dir / ("lang" + std::string(1, kPathDelimiter) + name);
  }
  TempDir dir;
};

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
  EXPECT_THAT(page.lang_list, UnorderedElementsAre("english.ini", "german.ini"));
  EXPECT_THAT(page.only_substrings, ElementsAre("error", "warn"));
  EXPECT_THAT(page.ignore_substrings, ElementsAre("debug"));
}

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
  EXPECT_EQ(copy.ToText(),
            "[other]\r\nk=v\r\n\r\n"
            "[taldrum]\r\nchange_file_name=60000\r\nport=letters\r\nbuffer=131072\r\n"
            "file_name_format=YYYY'\\'MMDD'.txt'\r\nlang=german.ini\r\n\r\n"
            "[ignore_substrings]\r\n0=  spaced  \r\n2=\xE9t\xE9\r\n\r\n"
            "[only_substrings]\r\n0=alpha\r\n2=beta\r\n\r\n");
}

TEST_F(SettingsPageTest, ListsWithoutEntriesLeaveNoSection) {
  MemIniFile copy = MemIniFile::FromText("[only_substrings]\n0=x\n");
  WriteSettingsPage(copy, SettingsPageValues{});
  EXPECT_EQ(copy.ToText(), "[taldrum]\r\nport=\r\nbuffer=\r\nfile_name_format=\r\nlang=\r\n\r\n");
}

// The window as the show sequence sees it.
class FakeView : public MainFormView {
 public:
  void SetTabLines(int lines) override { tab_lines = lines; }
  void ShowSettingsPage(const SettingsPageValues& values) override { page = values; }
  std::vector<TranslatableComponent*> Components() override {
    ++translations;
    return {};
  }
  std::optional<SettingsPageValues> page;
  int translations = 0;
  int tab_lines = -1;
};

class MainFormLogicTest : public SettingsPageTest {
 protected:
  MainFormLogic logic{dir.path()};
  FakeView view;
};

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
  EXPECT_FALSE(view.page);
  EXPECT_EQ(view.translations, 0);
  EXPECT_EQ(logic.LangFile, nullptr);
  EXPECT_EQ(logic.StatusText({514, true, ""}), " 514: OK");
}

TEST_F(MainFormLogicTest, SaveReadsTheFileAfreshAndKeepsWhatThePageDoesNotShow) {
  WriteFileBytes(dir / "taldrum.ini", "; comment\n[taldrum]\nchange_file_name = -1\n");
  logic.FormShow(view);
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nchange_file_name=5\n[extra]\na=b\n");
  SettingsPageValues typed = *view.page;
  typed.only_substrings = {"x"};
  const DoneBox box = logic.SaveSettings(typed);
  EXPECT_EQ(box.title, "Done");
  EXPECT_EQ(box.text, "To apply settings, restart application/service");
  EXPECT_EQ(ReadFileBytes(dir / "taldrum.ini"),
            "[taldrum]\r\nchange_file_name=5\r\nport=514\r\nbuffer=131072\r\n"
            "file_name_format=YYYY'\\'MMDD'.txt'\r\nlang=english.ini\r\n\r\n"
            "[extra]\r\na=b\r\n\r\n[only_substrings]\r\n0=x\r\n\r\n");
}

TEST_F(MainFormLogicTest, SaveWithoutLanguageFileHasEmptyBoxTexts) {
  const DoneBox box = logic.SaveSettings(SettingsPageValues{});
  EXPECT_EQ(box.title, "");
  EXPECT_EQ(box.text, "");
}

TEST_F(MainFormLogicTest, FailedSaveThrowsAndLeavesTheFolder) {
  std::filesystem::create_directory(dir / "taldrum.ini");  // reads as no file, cannot be written
  try {
    logic.SaveSettings(SettingsPageValues{});
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_THAT(std::string(error.what()),
                ::testing::StartsWith("Cannot create file \"" + dir / "taldrum.ini" + "\". "));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taldrum.ini"));
}

}  // namespace
}  // namespace taldrum
