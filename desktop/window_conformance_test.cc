// The window's behaviour, written once and run against each toolkit's real window through its
// WindowDriver: the Qt window on Linux, the Win32 window under Wine. What only one toolkit has
// stays in that toolkit's own tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/platform.h"
#include "testing/test_util.h"
#include "desktop/search_page.h"
#include "desktop/window_driver.h"

namespace taldrum {
namespace {

using ::testing::ElementsAre;
using testing::ReadFileBytes;
using testing::ShownBox;
using testing::TempDir;
using testing::WriteFileBytes;

using Strings = std::vector<std::string>;

// Compared letter for letter with what StatusText puts after the port when the bind fails, so a
// change of wording in the program has to be made here too.
constexpr char kBindError[] = "Could not bind socket. Address and port are already in use.";
// The built-in text of the box shown after a save. The tests with a language file expect it as
// well, because those files translate or blank the box's title and leave this text out.
constexpr char kDoneText[] = "To apply settings, restart application/service";
// Green and red are the status panel's backgrounds for a receiver that has its port and one that
// has not. The pixel tests compare exact colours, so these must equal what the window paints.
constexpr testing::Rgb kGreen = testing::MakeRgb(0, 255, 0);
constexpr testing::Rgb kRed = testing::MakeRgb(255, 0, 0);
constexpr testing::Rgb kMatch = testing::MakeRgb(255, 255, 0);

// Each test gets a fixture of its own: an empty folder that serves as the program's, and a driver
// whose window is not open yet. A test first writes the settings, language and log files it needs,
// then calls Open, then acts through the driver and reads the controls, the sender records or the
// grabbed pixels.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : window(testing::MakeWindowDriver()) {}
  // Runs before the members are destroyed. Some tests have closed the window themselves by then,
  // as TabKeepsTheNewestLinesUpToTabLines does at the end of each case, so Close has to bear a
  // second call.
  ~WindowTest() override { window->Close(); }

  // The delimiter is made a std::string first: adding a char to the literal "lang" would move a
  // pointer instead of joining text.
  std::string LangPath(const std::string& name) const {
    return dir / ("lang" + std::string(1, kPathDelimiter) + name);
  }
  // Files the window is to read at start must be written before this call. Without a receiver no
  // port is bound and window->Receiver() is null, so messages come through ShowFunction. A test
  // that passes true first writes a settings file with a port it may use, otherwise the default
  // 514 would apply.
  void Open(bool receiver = false) { window->Open(dir.path(), receiver); }
  /// A port that is free now, written to the settings file with `more` lines after it.
  int SettingsWithFreePort(const std::string& more = "") {
    // The port is found free but not held until Open binds it, which is why tests that go on to
    // send datagrams check ReceiverStatus.Started first.
    const int port = testing::FreeUdpPort();
    // The file is written anew, with `more` directly after the port line. Its lines therefore
    // belong to [taldrum] until one of them opens another section, and each must bring its own
    // line end.
    WriteFileBytes(dir / "taldrum.ini",
                   "[taldrum]\r\nport=" + std::to_string(port) + "\r\n" + more);
    return port;
  }

  /// The display hook as the receiver calls it: the receiver's, or without one the window's.
  void ShowFunction(std::string_view host, std::string_view text) {
    // Both ways end in the tabs but leave the refresh pending. A caller that uses this directly
    // has to settle or pump the window before it reads lines or pixels.
    if (TDataModule_Main* receiver = window->Receiver()) {
      receiver->ShowFunction(host, text);
    } else {
      window->Tabs().Hook()(host, text);
    }
  }
  /// A message through the display hook, as the receiver hands it over, shown once the window
  /// has refreshed.
  void Show(const std::string& host, const std::string& text) {
    ShowFunction(host, text);
    // A fatal assertion needs a function returning void, and in a helper it ends the helper alone:
    // the failure is recorded and the test goes on.
    ASSERT_TRUE(window->Settle());
  }
  /// `count` numbered messages "<prefix><n>" from `host`, n from `first`.
  void ShowMany(const std::string& host, const std::string& prefix, int count, int first = 0) {
    // Settling once after the whole batch keeps thousands of messages quick and also tests a
    // refresh that brings many lines at once. A count of 3 with prefix "a" gives a0, a1 and a2.
    for (int i = first; i < first + count; ++i) ShowFunction(host, prefix + std::to_string(i));
    ASSERT_TRUE(window->Settle());
  }

  // The index counts the sender tabs ever opened, not the tabs on screen. Closing a tab leaves its
  // record in place, so later indexes do not move, while positions for ClickTab and MiddleClickTab
  // do. With nothing closed and no search page, record n is at tab position n + 1.
  const TTabContentItem& Record(int index) { return window->Tabs().Record(index); }
  Strings Lines(int index) {
    Strings lines;
    const TabLines& kept = Record(index).Lines;
    for (int64_t n = kept.First(); n < kept.End(); ++n) lines.push_back(kept.Line(n));
    return lines;
  }
  // Meaningful while the tab holds a line. End() is one past the newest, so with nothing kept this
  // is a number no line has.
  int64_t Newest(int index) { return Record(index).Lines.End() - 1; }
  bool NewestInView(int index) {
    const std::vector<int64_t> shown = window->LinesInView(index);
    // The empty check must come first, because back() of an empty vector is undefined. A tab that
    // shows nothing counts as not showing its newest line.
    return !shown.empty() && shown.back() == Newest(index);
  }

  // Declared before the window so that it is destroyed after it: the folder outlives whatever the
  // window still has open in it.
  TempDir dir;
  std::unique_ptr<testing::WindowDriver> window;
};

// Settings page ---------------------------------------------------------------------------------

TEST_F(WindowTest, DefaultPageWithoutSettingsFileOrLanguageFolder) {
  // The folder is empty, so every value below is one built into the program. No receiver is asked
  // for, and port 514 is shown without being bound.
  Open();
  EXPECT_EQ(window->Title(), "Taldrum Application");
  EXPECT_EQ(window->Text("Edit_Port"), "514");
  EXPECT_EQ(window->Text("Edit_Buffer"), "131072");
  // Without the C++ escapes the pattern reads YYYY'\'MMDD'.txt'. Text in single quotes is taken
  // literally, so 16 December 2026 gives a folder 2026 with a file 1216.txt in it.
  EXPECT_EQ(window->Text("Edit_FileNameFormat"), "YYYY'\\'MMDD'.txt'");
  // The box shows the name from the settings even though its list is empty, as the next check
  // shows. Text and list are separate things.
  EXPECT_EQ(window->Text("ComboBox_Lang"), "english.ini");
  EXPECT_EQ(window->LanguageChoices(), Strings{});
  EXPECT_EQ(window->Text("Memo_OnlySubstrings"), "");
  EXPECT_EQ(window->Text("Memo_IgnoreSubstrings"), "");
  EXPECT_EQ(window->Text("Label_Port"), "Listen port (UDP)");
  EXPECT_EQ(window->Text("Label_IgnoreSubstrings"), "Ignore messages with substrings below");
  EXPECT_EQ(window->Text("Button_SaveSettings"), "Save");
  EXPECT_EQ(window->TabCaptions(), Strings{"Settings"});
  EXPECT_EQ(window->ActivePage(), 0);
  EXPECT_EQ(window->PageName(0), "TabSheet_Settings");
  EXPECT_EQ(window->Boxes(), std::vector<ShownBox>{});
}

TEST_F(WindowTest, LanguageListOffersTheIniEntriesWithoutSelecting) {
  // Empty files will do, since the list goes by the file's name. The .txt file is there to be left
  // out.
  WriteFileBytes(LangPath("german.ini"), "");
  WriteFileBytes(LangPath("french.ini"), "");
  WriteFileBytes(LangPath("readme.txt"), "");
  // Names a language that has no file. The box must still show the name, so that a save does not
  // quietly replace the user's setting, and the labels must fall back to the built-in texts.
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=klingon.ini\n");
  Open();
  Strings items = window->LanguageChoices();
  // A folder is listed in whatever order the file system gives, so the test sorts before it
  // compares.
  std::sort(items.begin(), items.end());
  // The extra parentheses round a list of two or more are needed: the preprocessor would take the
  // comma inside the braces as a separator between macro arguments.
  EXPECT_EQ(items, (Strings{"french.ini", "german.ini"}));
  EXPECT_FALSE(window->LanguageChosen());
  EXPECT_EQ(window->Text("ComboBox_Lang"), "klingon.ini");
  EXPECT_EQ(window->Text("Label_Port"), "Listen port (UDP)");  // no such file: built-in texts
}

TEST_F(WindowTest, ControlsWhereDesignedAndAnchoredToTheBottom) {
  Open();
  EXPECT_EQ(window->ClientArea(), (Bounds{0, 0, 552, 323}));
  for (const char* name : {"Edit_Port", "Edit_Buffer", "Edit_FileNameFormat", "ComboBox_Lang"}) {
    EXPECT_EQ(window->Place(name), FormControl(name).bounds) << name;
  }
  // Labels are compared by their top left corner alone. Their width and height follow the text and
  // the toolkit's font, unlike those of the edit boxes above.
  for (const char* name : {"Label_Port", "Label_Buffer", "Label_FileNameFormat", "Label_Lang",
                           "Label_OnlySubstrings", "Label_IgnoreSubstrings"}) {
    EXPECT_EQ(window->Place(name).left, FormControl(name).bounds.left) << name;
    EXPECT_EQ(window->Place(name).top, FormControl(name).bounds.top) << name;
  }
  EXPECT_EQ(window->Place("PageControl1"), (Bounds{5, 5, 542, 294}));
  EXPECT_EQ(window->Place("StatusBar1"), (Bounds{0, 304, 552, 19}));

  // The first size is the designed one, so the same formulas are checked both there and after
  // growing. The larger size alone would not show that the designed layout obeys them.
  for (const auto& [width, height] : {std::pair{552, 323}, std::pair{800, 600}}) {
    SCOPED_TRACE(width);
    window->ResizeClient(width, height);
    // The page's height is asked for and not computed, because the tab strip above it may differ
    // in height between toolkits. What is anchored to the bottom is then measured from this value.
    const int page = window->Place("TabSheet_Settings").height;
    // The top stays at 78 and the bottom stays 45 above the page's end. On a page 500 high the box
    // is 500 - 45 - 78 = 377 high and ends at 455.
    EXPECT_EQ(window->Place("Memo_OnlySubstrings"), (Bounds{16, 78, 248, page - 45 - 78}));
    EXPECT_EQ(window->Place("Memo_IgnoreSubstrings"), (Bounds{270, 78, 248, page - 45 - 78}));
    // The button keeps its size and moves. On a page 500 high it starts at 461, 6 below the end of
    // the boxes at 455, and ends 14 above the page's end.
    EXPECT_EQ(window->Place("Button_SaveSettings"), (Bounds{16, page - 14 - 25, 75, 25}));
    // The 29 is made up of 5 above the tabs, 5 below them and 19 for the status bar. At 600 high
    // the tabs end at 5 + 571 = 576 and the bar starts at 581.
    EXPECT_EQ(window->Place("PageControl1"), (Bounds{5, 5, width - 10, height - 29}));
    EXPECT_EQ(window->Place("StatusBar1"), (Bounds{0, height - 19, width, 19}));
    EXPECT_EQ(window->StatusPanel0Width(), width / 2);
    // The file name under the pattern's column moves with the button, beside it.
    EXPECT_EQ(window->Place("Label_FileNameNow").left, 270);
    EXPECT_EQ(window->Place("Label_FileNameNow").top, page - 20 - 13);
  }
}

TEST_F(WindowTest, SaveTakesTypedLinesAndLeavesGapsForBlankOnes) {
  // The file mixes entries the page has no control for (change_file_name, tab_lines) with ones it
  // edits. The former must survive the save, and the old substring must go. The byte E9 on its own
  // is not valid UTF-8, so a toolkit working in Unicode cannot simply pass it through.
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\r\nchange_file_name=60000\r\nfile_name_format=caf\xE9\r\n"
                 "tab_lines=50\r\n[only_substrings]\r\n0=old\r\n");
  Open();
  // Emptied first so that the typed digits do not join the port already shown.
  window->SetText("Edit_Port", "");
  window->Focus("Edit_Port");
  window->Type("1514");
  window->SetText("Memo_OnlySubstrings", "");
  window->Focus("Memo_OnlySubstrings");
  window->Type("alpha");
  window->Press(Key::kEnter);  // a new line, not a click on a button
  window->Press(Key::kEnter);
  window->Type("beta");
  window->Press(Key::kEnter, false, true);  // Shift+Enter breaks the line all the same
  window->Type("gamma");
  EXPECT_EQ(window->Text("Memo_OnlySubstrings"), "alpha\n\nbeta\ngamma");
  // One substring far wider than its box: wrapped on screen, still one entry.
  const std::string wide(300, 'x');
  window->Focus("Memo_IgnoreSubstrings");
  // The leading blanks belong to the substring and must reach the file. The second line, made of
  // blanks alone, must leave no entry.
  window->Type("  " + wide);
  window->Press(Key::kEnter);
  window->Type("   ");
  // Two lines were typed, so more than three rows on screen can come only from wrapping. Without
  // this check the test could pass with a box that never wrapped.
  EXPECT_GT(window->ShownRows("Memo_IgnoreSubstrings"), 3);

  window->ClickButton("Button_SaveSettings");
  EXPECT_THAT(window->Boxes(), ElementsAre(ShownBox{"information", "Done", kDoneText}));
  // The pattern's byte that the screen may not show went back to the file as it was.
  EXPECT_EQ(ReadFileBytes(dir / "taldrum.ini"),
            "[taldrum]\r\nchange_file_name=60000\r\nfile_name_format=caf\xE9\r\ntab_lines=50\r\n"
            "port=1514\r\nbuffer=131072\r\nlang=english.ini\r\n\r\n"
            "[ignore_substrings]\r\n0=  " +
                wide +
                "\r\n\r\n"
                "[only_substrings]\r\n0=alpha\r\n2=beta\r\n3=gamma\r\n\r\n");
  EXPECT_EQ(window->Text("Edit_Port"), "1514");  // the page keeps what was typed
}

TEST_F(WindowTest, ReceiverGoesOnWhileABoxIsOpen) {
  // The % in the pattern stands for the sender's address, so a datagram sent from this machine is
  // stored in the file that the loop below reads.
  const int port = SettingsWithFreePort("file_name_format=%'.log'\r\n");
  Open(true);
  // Checked before the box opens: with no listener the loop below would run its full time before
  // failing.
  ASSERT_TRUE(window->Receiver()->ReceiverStatus.Started);
  // While the box after saving is open, its loop runs the hand-overs: a datagram is stored.
  std::atomic<bool> stored{false};
  // Set up before the click, because ClickButton comes back when the box has been closed. The
  // callback waits by sleeping, so it must not hold up the thread that runs the box's loop, or the
  // hand-over it waits for could not happen. Hence the atomic flag.
  window->WhileTheNextBoxIsOpen([&] {
    testing::SendDatagram("127.0.0.1", port, "while the box is open");
    // Gives up after 3000 rounds of 20 ms, about a minute, and leaves at once when the file is
    // complete. The whole content is compared, so a line written in part counts as not stored yet.
    for (int i = 0; i < 3000 && !stored; ++i) {
      stored = ReadFileBytes(dir / "127.0.0.1.log") == "while the box is open\r\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  window->ClickButton("Button_SaveSettings");
  EXPECT_EQ(window->Boxes().size(), 1u);
  EXPECT_TRUE(stored);
  // The file was written while the box was open, but the tab is refreshed separately, so the
  // window has to settle before its records are read.
  ASSERT_TRUE(window->Settle());
  ASSERT_EQ(window->Tabs().Records().size(), 1u);
  EXPECT_EQ(Lines(0), Strings{"while the box is open"});
}

TEST_F(WindowTest, FileNameNowFollowsThePatternAsTyped) {
  Open();
  // The default pattern: the year's folder and the day's file.
  const std::string year = std::to_string(CurrentLocalTime().year);
  // The quoted backslash of the default pattern must come out as the platform's own delimiter. The
  // check stops after the year's folder and leaves the day's part open.
  EXPECT_THAT(window->Text("Label_FileNameNow"),
              ::testing::StartsWith("File name now: " + year + kPathDelimiter));
  window->SetText("Edit_FileNameFormat", "");
  window->Focus("Edit_FileNameFormat");
  // Typed key by key into the focused box, while the next pattern is set in one go. The label has
  // to follow both ways of changing the text, with no save in between. A sample address stands in
  // for %.
  window->Type("%'-fixed.log'");
  EXPECT_EQ(window->Text("Label_FileNameNow"), "File name now: 192.0.2.1-fixed.log");
  window->SetText("Edit_FileNameFormat", "'logs\\'%'.txt'");
  EXPECT_EQ(window->Text("Label_FileNameNow"),
            std::string("File name now: logs") + kPathDelimiter + "192.0.2.1.txt");
  // Nothing was saved, and the page's other controls stay where they were.
  EXPECT_FALSE(testing::FileExists(dir / "taldrum.ini"));
  EXPECT_EQ(window->Place("Edit_FileNameFormat"), FormControl("Edit_FileNameFormat").bounds);
}

// Interface languages ---------------------------------------------------------------------------

TEST_F(WindowTest, LanguageFileRenamesCaptionsPortWordAndDoneBox) {
  const int port = SettingsWithFreePort("lang=test.ini\r\n");
  // Several rules in one file. Keys match whatever their letter case (label_port), and of two
  // equal keys the last wins (Label_Buffer). Edit_Port is ignored, as an edit box holds a setting
  // and not a caption. Label_Lang stands in another section, so that label keeps its built-in
  // text.
  WriteFileBytes(LangPath("test.ini"),
                 "[taldrum]\r\nlabel_port=Puerto de escucha (UDP)\r\nLabel_Buffer=first\r\n"
                 "Label_Buffer=Bufer (bytes)\r\nTabSheet_Settings=Ajustes\r\n"
                 "Button_SaveSettings=Guardar\r\nEdit_Port=999\r\nPort=Puerto\r\nDone=Hecho\r\n"
                 "[other]\r\nLabel_Lang=no\r\n");
  Open(true);
  EXPECT_EQ(window->Text("Label_Port"), "Puerto de escucha (UDP)");
  EXPECT_EQ(window->Place("Label_Port").left, 16);
  EXPECT_EQ(window->Place("Label_Port").top, 13);
  // The longer text must widen the label and not be cut off at the designed width. Label_Lang,
  // still showing the short built-in word, serves as the measure.
  EXPECT_GT(window->Place("Label_Port").width, window->Place("Label_Lang").width);
  EXPECT_EQ(window->Text("Label_Buffer"), "Bufer (bytes)");
  EXPECT_EQ(window->TabCaptions(), Strings{"Ajustes"});
  EXPECT_EQ(window->Text("Button_SaveSettings"), "Guardar");
  EXPECT_EQ(window->Text("Edit_Port"), std::to_string(port));
  EXPECT_EQ(window->Text("Label_Lang"), "Language");
  EXPECT_EQ(window->Logic().StatusText(window->Receiver()->ReceiverStatus),
            "Puerto " + std::to_string(port) + ": OK");

  // Done gives the box its title. The file has no entry for the message itself, so the built-in
  // text appears under a translated title.
  window->ClickButton("Button_SaveSettings");
  EXPECT_THAT(window->Boxes(), ElementsAre(ShownBox{"information", "Hecho", kDoneText}));
}

TEST_F(WindowTest, EmptyTextsStayEmpty) {
  // An empty caption shows nothing, and an empty title stays empty on screen.
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\nLabel_Port=\nDone=\n");
  Open();
  // An entry that is present but empty counts as a text. The built-in caption is used when the
  // entry is missing, not when it is empty.
  EXPECT_EQ(window->Text("Label_Port"), "");
  // Ten pixels leave room for the margin a toolkit may put round an empty label, yet are too few
  // for the built-in caption.
  EXPECT_LT(window->Place("Label_Port").width, 10);
  window->ClickButton("Button_SaveSettings");
  EXPECT_THAT(window->Boxes(), ElementsAre(ShownBox{"information", "", kDoneText}));
}

TEST_F(WindowTest, UnreadableLanguageFileShowsErrorAndLeavesThePageEmpty) {
  // Writing the file and removing it again leaves the lang folder behind, in which the unreadable
  // file is then put.
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\nLabel_Port=never\n");
  std::filesystem::remove(LangPath("english.ini"));
  // Keeps the file unreadable until the end of the test, so it must be declared before Open. The
  // system's words for the failure differ between platforms, so the expected message takes them
  // from reason().
  testing::UnreadableFile locked(LangPath("english.ini"));
  Open();
  // The box need not be up when Open returns, so the window's loop is run until one has been
  // recorded.
  ASSERT_TRUE(window->PumpUntil([&] { return !window->Boxes().empty(); }));
  EXPECT_THAT(window->Boxes(),
              ElementsAre(ShownBox{"error", "Taldrum Application",
                                   "Cannot open file \"" + LangPath("english.ini") + "\". " +
                                       locked.reason() + "."}));
  // After the failure the page's values are not filled in, not even with the defaults, while the
  // captions keep their designed texts.
  EXPECT_EQ(window->Text("Edit_Port"), "");
  EXPECT_EQ(window->Text("ComboBox_Lang"), "");
  EXPECT_EQ(window->Text("Label_Port"), "Listen port (UDP)");
  // The status word was not loaded either, so the text starts with the blank that normally follows
  // it. No receiver runs in this test, so the status is made by hand.
  EXPECT_EQ(window->Logic().StatusText(TReceiverStatus{514, true, ""}), " 514: OK");
}

TEST_F(WindowTest, ShippedLanguagesHaveEveryTextAndFitTheWindow) {
  const std::string shipped = ExecutableDirectory() + "lang" + kPathDelimiter;
  // Holds captions, box texts, status words and menu items alike. A text newly added to the
  // language files has to be added here as well, or a language that lacks it goes unnoticed.
  const Strings keys = {"TabSheet_Settings",    "Label_Port",          "Label_Buffer",
                        "Label_FileNameFormat", "Label_Lang",          "Label_OnlySubstrings",
                        "Label_IgnoreSubstrings", "Button_SaveSettings", "Port",
                        "Done",                 "SettingsSaveRestart", "FileNameNow",
                        "Kept",                 "Senders",             "NotFound",
                        "MenuCopy",             "MenuSelectAll",       "MenuFind",
                        "MenuClear",            "MenuCloseTab",        "Forward"};
  for (const char* file : {"english.ini", "german.ini", "french.ini"}) {
    SCOPED_TRACE(file);
    const MemIniFile lang(shipped + file);
    for (const std::string& key : keys) {
      // ReadString returns its last argument when the key is missing. A control character that no
      // translation would hold tells a missing entry from one that is merely empty.
      EXPECT_NE(lang.ReadString("taldrum", key, "\x01"), "\x01") << key;
    }
    // The window looks for languages in its own folder, so the shipped file is copied there and
    // chosen through the settings before it opens.
    WriteFileBytes(LangPath(file), ReadFileBytes(shipped + file));
    WriteFileBytes(dir / "taldrum.ini", std::string("[taldrum]\nlang=") + file + "\n");
    Open();
    EXPECT_EQ(window->TabCaptions().at(0), lang.ReadString("taldrum", "TabSheet_Settings", ""));
    EXPECT_THAT(window->Text("Label_FileNameNow"),
                ::testing::StartsWith(lang.ReadString("taldrum", "FileNameNow", "") + ": "));
    // No label runs into the control to its right.
    const int page = window->Place("TabSheet_Settings").width;
    // The limit is where the next control to the right begins, or the page's width if there is
    // none. With the margin of 4 demanded below, a label before 143 may end at 138 at the latest,
    // since 138 + 4 is still less than 143.
    const std::pair<const char*, int> limits[] = {
        {"Label_Port", 143},           {"Label_Buffer", 270},
        {"Label_FileNameFormat", 397}, {"Label_Lang", page},
        {"Label_OnlySubstrings", 270}, {"Label_IgnoreSubstrings", page},
        {"Label_FileNameNow", page},
    };
    for (const auto& [label, limit] : limits) {
      // The file name label shows its text followed by today's name and was checked above. The
      // string_view is needed because == on two char pointers would compare addresses and not
      // letters.
      if (std::string_view(label) != "Label_FileNameNow") {
        EXPECT_EQ(window->Text(label), lang.ReadString("taldrum", label, ""));
      }
      EXPECT_LT(window->Place(label).right() + 4, limit) << label;
    }
    // A language is read when the window opens, so each one needs a window of its own.
    window->Close();
  }
  // English is the built-in language.
  std::filesystem::remove_all(dir / "lang");
  // With both the folder and the settings gone, the window can show nothing but its built-in
  // texts, which are then held against the shipped English file.
  std::filesystem::remove(dir / "taldrum.ini");
  Open();
  const MemIniFile english(shipped + "english.ini");
  for (const char* key : {"Label_Port", "Label_Buffer", "Label_FileNameFormat", "Label_Lang",
                          "Label_OnlySubstrings", "Label_IgnoreSubstrings",
                          "Button_SaveSettings"}) {
    EXPECT_EQ(english.ReadString("taldrum", key, ""), window->Text(key)) << key;
  }
  EXPECT_EQ(english.ReadString("taldrum", "TabSheet_Settings", ""), window->TabCaptions().at(0));
  EXPECT_EQ(english.ReadString("taldrum", "Port", ""), "Port");
  EXPECT_EQ(english.ReadString("taldrum", "Done", ""), "Done");
  EXPECT_EQ(english.ReadString("taldrum", "SettingsSaveRestart", ""), kDoneText);
  // The live view's texts: as built in.
  const SenderTabs& tabs = window->Tabs();
  // Asked of the tabs and not of the panel, because the panel stays blank until the first message,
  // as CountsPanelShowsMessagesKeptAndSendersSeen checks. The two counts are joined by two blanks.
  EXPECT_EQ(tabs.CountsText(), english.ReadString("taldrum", "Kept", "") + ": 0  " +
                                   english.ReadString("taldrum", "Senders", "") + ": 0");
}

// Status bar ------------------------------------------------------------------------------------

TEST_F(WindowTest, StatusPanelTextAtItsOffsetsWithoutEllipsisWhenItFits) {
  const int port = SettingsWithFreePort();
  Open(true);
  const std::string text = "Port " + std::to_string(port) + ": OK";
  const testing::Image image = window->GrabControl("StatusBar1");
  const TRect r = window->StatusPanelRect(0);
  ASSERT_GT(r.Right - r.Left, 100);
  const int text_end = r.Left + 1 + window->StatusTextWidth(text);
  // A condition of the test and not its subject: if the text did not fit, the checks for plain
  // green after it would fail for the wrong reason.
  ASSERT_LT(text_end + 2, r.Right);
  EXPECT_TRUE(image.Plain(r.Left, r.Top, r.Left + 1, r.Bottom, kGreen));       // offset 1
  EXPECT_TRUE(image.Plain(r.Left, r.Top, r.Right, r.Top + 1, kGreen));         // offset 1 down
  // The first letter must leave a mark within the next seven columns. Without this, a panel
  // painted green with no text at all would pass the checks on either side.
  EXPECT_FALSE(image.Plain(r.Left + 1, r.Top, r.Left + 8, r.Bottom, kGreen));  // the "P"
  EXPECT_TRUE(image.Plain(text_end + 1, r.Top, r.Right, r.Bottom, kGreen));    // no " ..."
  // Panel 1 is the bar's own.
  const TRect plain = window->StatusPanelRect(1);
  // One pixel near the right end of the second panel, 5 in from its corner, is enough to show that
  // the green stops at the first panel.
  EXPECT_FALSE(image.Plain(plain.Right - 5, plain.Top + 5, plain.Right - 4, plain.Top + 6, kGreen));
}

TEST_F(WindowTest, StatusPanelEllipsisOverTheRightEndOfAWideText) {
  // Here the port has to be taken, so the holder binds it before the window opens and keeps it to
  // the end of the test. The bind error then gives a text too wide for the panel.
  const int port = testing::FreeUdpPort();
  testing::PortHolder holder(port);
  ASSERT_TRUE(holder.holding());
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  const std::string text = window->Logic().StatusText(window->Receiver()->ReceiverStatus);
  const testing::Image image = window->GrabControl("StatusBar1");
  const TRect r = window->StatusPanelRect(0);
  ASSERT_GT(window->StatusTextWidth(text), r.Right - r.Left);
  // " ..." covers the right end: drawn opaque 3 pixels left of its box, the box's last 3 pixels
  // plain. Compare with " ..." drawn alone the same way.
  const int width = window->StatusTextWidth(" ...");
  // If the dots are 20 wide and the panel ends at 276, the part compared is 256 to 276. Text begun
  // 3 to the left of it ends at 273, which leaves the last 3 columns plain. Font drawing differs
  // between toolkits, so the sample is drawn by the same window.
  EXPECT_TRUE(image.Part(r.Right - width, r.Top, r.Right, r.Bottom) ==
              window->StatusTextSample(" ...", -3, 1, width, r.Bottom - r.Top, kRed));
  EXPECT_TRUE(image.Plain(r.Right - 3, r.Top, r.Right, r.Bottom, kRed));
  // Guards the comparison above: two empty red rectangles would be equal as well, so the dots must
  // really have left marks.
  EXPECT_FALSE(image.Plain(r.Right - width, r.Top, r.Right - 3, r.Bottom, kRed));
}

TEST_F(WindowTest, StatusPanelGreenWithPortOkRedWithTheBindError) {
  const int port = SettingsWithFreePort();
  Open(true);
  ASSERT_TRUE(window->Receiver()->ReceiverStatus.Started);
  EXPECT_EQ(window->Logic().StatusText(window->Receiver()->ReceiverStatus),
            "Port " + std::to_string(port) + ": OK");
  EXPECT_GT(window->GrabControl("StatusBar1").Count(kGreen), 100);
  EXPECT_EQ(window->GrabControl("StatusBar1").Count(kRed), 0);
  // Closing the window gives up the port, which the holder must be able to take on the next lines.
  // The settings file stays, so the second window tries the very same port.
  window->Close();

  testing::PortHolder holder(port);
  ASSERT_TRUE(holder.holding());
  Open(true);
  ASSERT_FALSE(window->Receiver()->ReceiverStatus.Started);
  EXPECT_EQ(window->Logic().StatusText(window->Receiver()->ReceiverStatus),
            "Port " + std::to_string(port) + ": " + kBindError);
  EXPECT_GT(window->GrabControl("StatusBar1").Count(kRed), 100);
  EXPECT_EQ(window->GrabControl("StatusBar1").Count(kGreen), 0);
}

TEST_F(WindowTest, CountsPanelShowsMessagesKeptAndSendersSeen) {
  Open();
  // Before the first message the panel shows nothing, not two zeros.
  EXPECT_EQ(window->CountsPanelText(), "");
  ShowMany("10.0.0.1", "a", 3);
  ShowMany("10.0.0.2", "b", 2);
  // Closing a tab takes nothing off the counts. The closed tab's 3 lines, the other sender's 2 and
  // the 1 still to come make 6 kept, and the returning sender is not counted again, which leaves
  // 2.
  window->MiddleClickTab(1);
  Show("10.0.0.1", "again");  // a sender seen before, on a new tab
  ASSERT_TRUE(window->PumpUntil([&] { return window->CountsPanelText() == "Kept: 6  Senders: 2"; }))
      << window->CountsPanelText();
}

// Sender tabs -----------------------------------------------------------------------------------

TEST_F(WindowTest, TwoInterleavingSendersAndOneOverUdp) {
  const int port = SettingsWithFreePort();
  Open(true);
  ASSERT_TRUE(window->Receiver()->ReceiverStatus.Started);
  // Wine sends every loopback datagram from 127.0.0.1, so two senders come through the hook.
  Show("192.168.0.7", "<13>Jan  1 00:00:00 alpha: link up");
  Show("10.1.2.3", "<14>beta: temperature 41 C");
  Show("192.168.0.7", "<13>alpha: link down");
  Show("10.1.2.3", "");
  Show("192.168.0.7", "<11>alpha: two\r\nlines");
  // And one the whole way: datagram, listener, hand-over, filter, file, hook, tab.
  testing::SendDatagram("127.0.0.1", port, "<13>gamma: over the wire");
  // Waits for both conditions: the third record exists as soon as the datagram has been handed
  // over, but its tab may still be due for a refresh.
  ASSERT_TRUE(window->PumpUntil(
      [&] { return window->Tabs().Records().size() == 3 && !window->Tabs().HasPendingRefresh(); }));

  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "192.168.0.7", "10.1.2.3", "127.0.0.1"}));
  // A new sender must not pull the user away from the page in use.
  EXPECT_EQ(window->ActivePage(), 0);
  EXPECT_EQ(window->PageName(1), "_TabSheet0");
  EXPECT_EQ(window->PageName(3), "_TabSheet2");
  EXPECT_TRUE(window->Place("_Memo1").width > 0);
  // One message is one line of the record even with a line break inside it, and the break is kept
  // as it came. An empty message likewise counts as a line.
  EXPECT_EQ(Lines(0), (Strings{"<13>Jan  1 00:00:00 alpha: link up", "<13>alpha: link down",
                               "<11>alpha: two\r\nlines"}));
  EXPECT_EQ(Lines(1), (Strings{"<14>beta: temperature 41 C", ""}));
  EXPECT_EQ(Lines(2), Strings{"<13>gamma: over the wire"});
  // The box fills its page inside a border of 5 pixels.
  window->ClickTab(2);
  const Bounds page = window->Place("_TabSheet1");
  // Places are relative to the parent page, so a border of 5 on both sides takes 10 off the width
  // and the height.
  EXPECT_EQ(window->Place("_Memo1"), (Bounds{5, 5, page.width - 10, page.height - 10}));
  EXPECT_THAT(window->LinesInView(1), ElementsAre(0, 1));
}

TEST_F(WindowTest, MiddleClicksCloseOnlySenderTabs) {
  Open();
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    Show(host, std::string("first from ") + host);
  }
  // A message from a known sender joins its open tab: five messages, but still four sender tabs
  // and the settings tab.
  Show("10.0.0.3", "second from 10.0.0.3");
  ASSERT_EQ(window->TabCaptions().size(), 5u);

  window->MiddleClickTab(0);  // the settings tab
  window->MiddleClickBesideTabs();
  window->RightClickTab(1);
  EXPECT_EQ(window->TabCaptions().size(), 5u);

  // The active tab: the one to its left becomes active.
  window->ClickTab(2);
  window->MiddleClickTab(2);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(window->ActivePage(), 1);
  // Names go by record and not by position: _TabSheet0 belongs to the first sender and would keep
  // that name wherever its tab stood.
  EXPECT_TRUE(window->Visible("_TabSheet0"));
  EXPECT_TRUE(Record(1).Closed);
  // Record 2 is still the third sender, although its tab has moved from position 3 to position 2.
  EXPECT_EQ(Lines(2), (Strings{"first from 10.0.0.3", "second from 10.0.0.3"}));

  // An inactive tab: only it goes; the active one stays, those to its right keep their lines.
  window->MiddleClickTab(2);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.1", "10.0.0.4"}));
  EXPECT_EQ(window->ActivePage(), 1);
  EXPECT_EQ(window->PageName(2), "_TabSheet3");
  EXPECT_EQ(Lines(3), Strings{"first from 10.0.0.4"});

  // An inactive tab left of the active one: the active page stays the same page.
  window->ClickTab(2);
  window->MiddleClickTab(1);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.4"}));
  // The number is 1 again, but the page is another one: the tab at 2 moved down to 1 when its left
  // neighbour went. The check of _TabSheet3 below tells the two cases apart.
  EXPECT_EQ(window->ActivePage(), 1);
  EXPECT_TRUE(window->Visible("_TabSheet3"));

  // The active first sender tab: the settings tab becomes active.
  window->MiddleClickTab(1);
  EXPECT_EQ(window->TabCaptions(), Strings{"Settings"});
  EXPECT_EQ(window->ActivePage(), 0);
  EXPECT_TRUE(window->Visible("TabSheet_Settings"));
  // The four records stay after all their tabs are gone. That is what keeps indexes and page names
  // from being given out twice.
  EXPECT_EQ(window->Tabs().Records().size(), 4u);
}

TEST_F(WindowTest, ClosedSendersNextMessageOpensANewTab) {
  Open();
  Show("10.0.0.1", "one");
  Show("10.0.0.2", "other");
  window->MiddleClickTab(1);
  Show("10.0.0.1", "two");
  // The sender returns at the end of the row and not at its old place. It gets a new record with
  // the next number, which starts empty: the line "one" stays with the closed record.
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.2", "10.0.0.1"}));
  ASSERT_EQ(window->Tabs().Records().size(), 3u);
  EXPECT_TRUE(Record(0).Closed);
  EXPECT_EQ(window->PageName(2), "_TabSheet2");
  EXPECT_EQ(Lines(2), Strings{"two"});
  EXPECT_EQ(window->ActivePage(), 0);
}

TEST_F(WindowTest, OneLinePerMessageNewestInView) {
  Open();
  Show("10.0.0.1", "");
  Show("10.0.0.1", "after an empty first");
  ShowMany("10.0.0.1", "line ", 2000);
  // The length is given because a string built from the literal alone would end at the NUL byte: 3
  // letters, the NUL and 4 letters make 8.
  Show("10.0.0.1", std::string("nul\0byte", 8));  // shown as a blank; the file keeps it
  // 2 single messages, 2000 numbered ones and the one with the NUL byte make 2003. Asserted before
  // at() and back() rely on there being lines.
  ASSERT_EQ(Lines(0).size(), 2003u);
  EXPECT_EQ(Lines(0).at(0), "");
  EXPECT_EQ(Lines(0).at(1), "after an empty first");
  EXPECT_EQ(Lines(0).back(), "nul byte");

  // Appended while hidden; shown at its end once the tab is opened.
  window->ClickTab(1);
  EXPECT_TRUE(NewestInView(0));
  // Shows that the box has been laid out with real height. A box one row high would also have its
  // newest line in view.
  EXPECT_GT(window->LinesInView(0).size(), 5u);
  Show("10.0.0.1", "while visible");
  EXPECT_TRUE(NewestInView(0));
  EXPECT_EQ(Lines(0).back(), "while visible");
}

TEST_F(WindowTest, HandOverPendingAtExitStillReachesTheWindow) {
  const int port = SettingsWithFreePort();
  Open(true);
  for (int i = 0; i < 3; ++i) testing::SendDatagram("127.0.0.1", port, "late " + std::to_string(i));
  // The test sleeps and does not run the window's loop. The listener thread receives meanwhile,
  // but the hand-overs, which need that loop, stay pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // received, not yet handed over
  window->StopReceiver();  // stops the listener, carrying out what it had received
  ASSERT_TRUE(window->Settle());
  ASSERT_EQ(window->Tabs().Records().size(), 1u);
  EXPECT_EQ(Lines(0), (Strings{"late 0", "late 1", "late 2"}));
}

// The live view ----------------------------------------------------------------------------------

TEST_F(WindowTest, FollowsNewLinesOnlyAtTheBottom) {
  Open();
  // More lines than the window can show at once, so that there is something to scroll.
  ShowMany("10.0.0.1", "line ", 300);
  window->ClickTab(1);
  ASSERT_TRUE(NewestInView(0));
  EXPECT_TRUE(Record(0).View.Following());

  // Scrolled up, the view holds still while lines keep coming.
  window->Wheel(0, 2);
  EXPECT_FALSE(Record(0).View.Following());
  const std::vector<int64_t> held = window->LinesInView(0);
  ASSERT_FALSE(held.empty());
  EXPECT_LT(held.back(), Newest(0));
  // The same line numbers must stay in view although 50 lines were added below them. Comparing the
  // numbers and not a scroll position makes this hold for either toolkit.
  ShowMany("10.0.0.1", "more ", 50);
  EXPECT_EQ(window->LinesInView(0), held);
  // Further up by page, then line by line down again.
  window->Focus("_Memo0");
  window->Press(Key::kPageUp);
  EXPECT_LT(window->LinesInView(0).back(), held.back());
  window->Press(Key::kDown);
  // The two flags of Press after the key are Ctrl and Shift, so this is Ctrl+Home, and Ctrl+End
  // below leads back to the bottom.
  window->Press(Key::kHome, true);
  EXPECT_EQ(window->LinesInView(0).front(), 0);

  // Back at the bottom, it follows again.
  window->Press(Key::kEnd, true);
  EXPECT_TRUE(NewestInView(0));
  ShowMany("10.0.0.1", "last ", 5);
  EXPECT_TRUE(NewestInView(0));
  EXPECT_EQ(Lines(0).back(), "last 4");
  // So does a wheel turned down past the newest line.
  window->Wheel(0, 1);
  window->Wheel(0, -2);
  // The lines come after the wheel has gone one step up and two down. They show that reaching the
  // bottom by wheel turned following on again, and not merely that the end was in view.
  ShowMany("10.0.0.1", "end ", 2);
  EXPECT_TRUE(NewestInView(0));
}

TEST_F(WindowTest, FindHighlightsTheMatchAndMovesWithF3) {
  Open();
  for (int i = 0; i < 200; ++i) {
    ShowFunction("10.0.0.1", "line " + std::to_string(i) + (i % 50 == 7 ? " needle here" : ""));
  }
  ASSERT_TRUE(window->Settle());
  window->ClickTab(1);
  window->Focus("_Memo0");

  window->Press(Key::kF, true);
  EXPECT_TRUE(window->Visible("_Find0"));
  EXPECT_EQ(window->Focused(), "_Find0");
  window->Type("needle");
  // The newest match first, in view and painted.
  EXPECT_EQ(Record(0).View.Match(Record(0).Lines), (FindMatch{157, 9, 6}));
  std::vector<int64_t> shown = window->LinesInView(0);
  EXPECT_NE(std::find(shown.begin(), shown.end(), 157), shown.end());
  // The match must be painted on screen as well as found. No letter shapes are compared, so a
  // small count of pixels in the match colour is enough.
  EXPECT_GT(window->GrabControl("_Memo0").Count(kMatch), 20);
  EXPECT_EQ(window->Text("_FindResult0"), "");

  // F3 goes on to newer lines, wrapping round; Shift+F3 to older ones; Enter in the box as F3.
  window->Press(Key::kF3);
  EXPECT_EQ(Record(0).View.Match(Record(0).Lines).line, 7);
  window->Press(Key::kEnter);
  EXPECT_EQ(Record(0).View.Match(Record(0).Lines).line, 57);
  window->Press(Key::kF3, false, true);
  window->Press(Key::kEnter, false, true);
  EXPECT_EQ(Record(0).View.Match(Record(0).Lines).line, 157);
  shown = window->LinesInView(0);
  EXPECT_NE(std::find(shown.begin(), shown.end(), 157), shown.end());
  // Found far up, the view holds there while lines come.
  window->Press(Key::kF3);
  EXPECT_FALSE(Record(0).View.Following());
  shown = window->LinesInView(0);
  EXPECT_NE(std::find(shown.begin(), shown.end(), 7), shown.end());

  // Plain bytes: letter case counts.
  window->Type("X");
  // The letter is added to what the find box already holds. The search is now for "needleX", which
  // no line contains, so the match is dropped at once, without another key.
  EXPECT_FALSE(Record(0).View.Match(Record(0).Lines).found());
  EXPECT_EQ(window->Text("_FindResult0"), "Not found");
  window->Press(Key::kEscape);
  EXPECT_FALSE(window->Visible("_Find0"));
  EXPECT_EQ(window->Focused(), "_Memo0");
  // Closing the find box must also take the highlight off the page, not just hide the box.
  EXPECT_EQ(window->GrabControl("_Memo0").Count(kMatch), 0);
}

TEST_F(WindowTest, TabKeepsTheNewestLinesUpToTabLines) {
  // Each case sends 10050 messages, 50 more than the default bound. Zero means no bound, while a
  // negative number or a word falls back to the default of 10000.
  const struct Case {
    const char* name;
    const char* setting;
    size_t kept;
  } cases[] = {
      {"default", "", 10000},
      {"set", "tab_lines=50\r\n", 50},
      {"no bound", "tab_lines=0\r\n", 10050},
      {"negative", "tab_lines=-5\r\n", 10000},
      {"not a number", "tab_lines=many\r\n", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "taldrum.ini", std::string("[taldrum]\r\n") + c.setting);
    Open();
    ShowMany("10.0.0.1", "line ", 10050);
    // Fatal on purpose, because front() and back() below need at least one line.
    ASSERT_EQ(Lines(0).size(), c.kept);
    EXPECT_EQ(Lines(0).front(), "line " + std::to_string(10050 - c.kept));
    EXPECT_EQ(Lines(0).back(), "line 10049");
    window->ClickTab(1);
    EXPECT_TRUE(NewestInView(0));
    window->Close();
  }
}

TEST_F(WindowTest, ClearAndCloseByMenuAndKeyboard) {
  Open();
  ShowMany("10.0.0.1", "a", 5);
  ShowMany("10.0.0.2", "b", 5);
  ShowMany("10.0.0.3", "c", 5);
  window->ClickTab(1);
  // Copy is disabled because no line is selected yet. ChooseFromContextMenu counts these entries
  // from 0, so 3 is Clear and 4 is Close tab. Its first argument is the record, not the tab's
  // position.
  EXPECT_THAT(window->ContextMenu(0),
              ElementsAre("Copy\tCtrl+C (disabled)", "Select all\tCtrl+A", "Find...\tCtrl+F",
                          "Clear", "Close tab\tCtrl+W"));

  // Clear: the tab stays, empty, and shows what comes next.
  window->ChooseFromContextMenu(0, 3);
  EXPECT_EQ(Lines(0), Strings{});
  EXPECT_EQ(window->TabCaptions().size(), 4u);
  Show("10.0.0.1", "after the clear");
  EXPECT_EQ(Lines(0), Strings{"after the clear"});
  EXPECT_THAT(window->LinesInView(0), ElementsAre(5));

  // Close tab from the menu: the tab to its left becomes active.
  window->ClickTab(2);
  window->ChooseFromContextMenu(1, 4);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.1", "10.0.0.3"}));
  EXPECT_EQ(window->ActivePage(), 1);

  // Ctrl+W closes the active sender tab, wherever the focus is in the window.
  window->ClickTab(2);
  window->Press(Key::kW, true);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.1"}));
  // The second way to the same key: here the focus is in the sender's box, while above it was left
  // where the click on the tab had put it.
  window->Focus("_Memo0");
  window->Press(Key::kW, true);
  EXPECT_EQ(window->TabCaptions(), Strings{"Settings"});
  // Not the settings tab.
  window->Press(Key::kW, true);
  EXPECT_EQ(window->TabCaptions(), Strings{"Settings"});
  EXPECT_EQ(window->Boxes(), std::vector<ShownBox>{});
}

TEST_F(WindowTest, CopiesTheSelectedLines) {
  Open();
  ShowMany("10.0.0.1", "line ", 5);
  window->ClickTab(1);
  window->ClickLine(0, 1);
  window->ClickLine(0, 3, true);
  window->Press(Key::kC, true);
  // The clipboard's line end is the platform's own. It follows the last copied line too, so text
  // pasted after it begins on a new line.
  const std::string end = window->Platform() == "windows" ? "\r\n" : "\n";
  EXPECT_EQ(window->Clipboard(), "line 1" + end + "line 2" + end + "line 3" + end);
  window->Press(Key::kA, true);
  window->Press(Key::kC, true);
  EXPECT_EQ(window->Clipboard(), "line 0" + end + "line 1" + end + "line 2" + end + "line 3" +
                                     end + "line 4" + end);
}

// Keyboard --------------------------------------------------------------------------------------

TEST_F(WindowTest, TabKeyReachesEveryControlInOrderAndBack) {
  WriteFileBytes(dir / "taldrum.ini", "[only_substrings]\r\n0=keep\r\n");
  Open();
  // The tab control comes first, and has the focus at start.
  EXPECT_EQ(window->Focused(), "PageControl1");
  // The order in which Tab reaches the controls, which is not their order on the page. The walk
  // begins at the tab control and must end there after all eight steps.
  const Strings order = {"Edit_Buffer",         "Edit_FileNameFormat",   "Edit_Port",
                         "ComboBox_Lang",       "Memo_OnlySubstrings",   "Memo_IgnoreSubstrings",
                         "Button_SaveSettings", "PageControl1"};
  Strings forward;
  for (size_t i = 0; i < order.size(); ++i) {
    window->PressTab();
    forward.push_back(window->Focused());
  }
  EXPECT_EQ(forward, order);
  Strings backward;
  for (size_t i = 0; i < order.size(); ++i) {
    window->PressTab(true);
    backward.push_back(window->Focused());
  }
  // Going back from the tab control, the first stop is the Save button. So the list is reversed
  // without its last entry, PageControl1, which is then added as the last stop.
  Strings reversed(order.rbegin() + 1, order.rend());
  reversed.push_back("PageControl1");
  EXPECT_EQ(backward, reversed);
  // Tab typed in a substring box leaves it as it was.
  EXPECT_EQ(window->Text("Memo_OnlySubstrings"), "keep");

  // On a sender's page: the tab control, the box, and the find box while it shows.
  Show("10.0.0.1", "one");
  window->ClickTab(1);
  window->Focus("PageControl1");
  window->PressTab();
  EXPECT_EQ(window->Focused(), "_Memo0");
  window->PressTab();
  EXPECT_EQ(window->Focused(), "PageControl1");
}

// Search page -----------------------------------------------------------------------------------

class SearchWindowTest : public WindowTest {
 protected:
  std::string Path(const std::string& relative) const {
    std::string native = relative;
    // Lets the tests write their paths with / on either platform, while the file is made with the
    // native delimiter.
    std::replace(native.begin(), native.end(), '/', kPathDelimiter);
    return dir / native;
  }
  /// Opens the page by its key, wherever the focus is.
  void OpenSearch() {
    // The focus is put on the tab control first so that the key starts from a known place,
    // whatever the test did before.
    window->Focus("PageControl1");
    window->Press(Key::kF, true, true);
  }
  /// Presses Search and runs the window until the search has said how it ended.
  bool Search(const std::string& text) {
    window->SetText("Edit_SearchText", text);
    window->ClickButton("Button_Search");
    // The note is empty while a search runs and gets its text when it ends. A second search
    // depends on the click emptying the old note, or this would return at once with the earlier
    // results still listed.
    return window->PumpUntil([&] { return !window->Text("Label_SearchNote").empty(); });
  }
};

TEST_F(SearchWindowTest, OpensAfterTheSettingsPageAndClosesLikeASenderTab) {
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nfile_name_format=%\\yyyymmdd'.log'\r\n");
  // This stored file is what puts its sender into the list of senders. The sender shown through
  // the hook below is not offered there, because without a receiver nothing is written to disk for
  // it.
  WriteFileBytes(Path("10.0.0.2/20261216.log"), "x\r\n");
  Open();
  Show("10.0.0.1", "one");
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.1"}));
  OpenSearch();
  // The search page goes in directly after the settings, so sender tabs already open move one
  // place to the right.
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "Search", "10.0.0.1"}));
  EXPECT_EQ(window->ActivePage(), 1);
  EXPECT_EQ(window->PageName(1), "TabSheet_Search");
  EXPECT_EQ(window->Rows("ComboBox_SearchSender"), (Strings{"all", "10.0.0.2"}));
  EXPECT_EQ(window->Text("Button_Search"), "Search");
  EXPECT_EQ(window->Text("CheckBox_SearchCase"), "Match case");
  // Where designed; the results' list, which follows the page's size (a toolkit's page may be a
  // few pixels larger than designed), in ThePageFollowsTheWindowsSize.
  for (const ControlDescription& d : SearchPageControls()) {
    // Edit boxes and buttons alone are held to their designed bounds. The other kinds are left out
    // because toolkits may give them sizes of their own.
    if (d.kind == ControlKind::kEdit || d.kind == ControlKind::kButton) {
      EXPECT_EQ(window->Place(d.name), d.bounds) << d.name;
    }
  }
  // The senders' tabs go on after it.
  Show("10.0.0.3", "two");
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "Search", "10.0.0.1", "10.0.0.3"}));
  window->MiddleClickTab(2);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "Search", "10.0.0.3"}));
  window->MiddleClickTab(1);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.3"}));
  Show("10.0.0.3", "three");
  // The search page has no sender record, so opening and closing it leaves the record numbers
  // alone. The second sender is still record 1.
  EXPECT_EQ(Lines(1), (Strings{"two", "three"}));
  // Opened again, and closed by Ctrl+W while it is the active page.
  OpenSearch();
  EXPECT_EQ(window->ActivePage(), 1);
  window->Press(Key::kW, true);
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "10.0.0.3"}));
  EXPECT_EQ(window->ActivePage(), 0);
}

// The page follows the window: the results take what it gains, the note stays under them.
TEST_F(SearchWindowTest, ThePageFollowsTheWindowsSize) {
  Open();
  OpenSearch();
  // Grown first and then brought back to the designed size, so that shrinking is checked as well
  // as growing.
  for (const auto& [width, height] : {std::pair{800, 600}, std::pair{552, 323}}) {
    SCOPED_TRACE(width);
    window->ResizeClient(width, height);
    const Bounds page = window->Place("TabSheet_Search");
    // 16 free on either side, and 22 left under the list. The note starts 17 above the page's end
    // and so lies 5 below the list.
    EXPECT_EQ(window->Place("ListView_SearchResults"),
              (Bounds{16, 138, page.width - 32, page.height - 138 - 22}));
    EXPECT_EQ(window->Place("ProgressBar_Search"), (Bounds{16, 126, page.width - 32, 8}));
    EXPECT_EQ(window->Place("Label_SearchNote").top, page.height - 4 - 13);
    EXPECT_EQ(window->Place("Edit_SearchText"), (Bounds{16, 97, 248, 21}));
  }
  EXPECT_EQ(window->Boxes(), std::vector<ShownBox>{});
}

TEST_F(SearchWindowTest, FindsLinesAndOpensOneAtItsLine) {
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nfile_name_format=%\\yyyymmdd'.log'\r\n");
  WriteFileBytes(Path("10.0.0.2/20261215.log"), "port 12 down\r\nport 13 down\r\n");
  // The two spellings of the word tell a search that counts letter case from one that does not:
  // the first search must find both lines, the second just the last.
  WriteFileBytes(Path("10.0.0.2/20261216.log"), "x\r\nPort 12 up\r\nport 12 up\r\n");
  WriteFileBytes(Path("10.0.0.10/20261216.log"), "port 12 flaps\r\n");
  Open();
  OpenSearch();
  // The senders are listed by the numbers in their addresses, 2 before 10. The results below are
  // in another order, where 10 comes before 2, as text sorts.
  EXPECT_EQ(window->Rows("ComboBox_SearchSender"), (Strings{"all", "10.0.0.2", "10.0.0.10"}));
  ASSERT_TRUE(Search("port 12"));
  // A row is sender, file, line number and text. The file is written with / on every platform,
  // although on disk it has the native delimiter.
  EXPECT_EQ(window->Rows("ListView_SearchResults"),
            (Strings{"10.0.0.10 | 10.0.0.10/20261216.log | 1 | port 12 flaps",
                     "10.0.0.2 | 10.0.0.2/20261215.log | 1 | port 12 down",
                     "10.0.0.2 | 10.0.0.2/20261216.log | 2 | Port 12 up",
                     "10.0.0.2 | 10.0.0.2/20261216.log | 3 | port 12 up"}));
  EXPECT_EQ(window->Text("Label_SearchNote"), "4 lines found");
  EXPECT_EQ(window->Progress("ProgressBar_Search"), 100);

  // One sender, one day, letter case counting.
  window->ChooseRow("ComboBox_SearchSender", 1);
  // The first day's file falls out of the range, and with it one of the four lines found before.
  // The chosen sender removes another and the letter case a third, which leaves one.
  window->SetText("Edit_SearchFrom", "2026-12-16");
  window->ClickButton("CheckBox_SearchCase");
  ASSERT_TRUE(Search("port 12"));
  EXPECT_EQ(window->Rows("ListView_SearchResults"),
            Strings{"10.0.0.2 | 10.0.0.2/20261216.log | 3 | port 12 up"});
  window->DoubleClickRow("ListView_SearchResults", 0);
  EXPECT_EQ(window->ViewerSelection(), "port 12 up");

  // A range the page cannot read is an error box, and nothing starts.
  window->SetText("Edit_SearchTo", "tomorrow");
  // The button is clicked directly, as Search would wait for a note from a search that never
  // starts.
  window->ClickButton("Button_Search");
  EXPECT_EQ(window->Boxes().back().text,
            "\"tomorrow\" is no date and time: write yyyy-mm-dd or yyyy-mm-dd hh:nn.");
  // The button reads Cancel while a search runs, so its usual text shows that none was started.
  EXPECT_EQ(window->Text("Button_Search"), "Search");
}

TEST_F(SearchWindowTest, StopsAtTenThousandLinesAndSaysSo) {
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nfile_name_format=%\\yyyymmdd'.log'\r\n");
  std::string lines;
  // Numbered from 1 like the lines of a file, so the text of hit n stands on line n and the last
  // row can be checked by both.
  for (int i = 1; i <= 10050; ++i) lines += "hit " + std::to_string(i) + "\r\n";
  WriteFileBytes(Path("10.0.0.2/20261216.log"), lines);
  Open();
  OpenSearch();
  ASSERT_TRUE(Search("hit"));
  const Strings rows = window->Rows("ListView_SearchResults");
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.back(), "10.0.0.2 | 10.0.0.2/20261216.log | 10000 | hit 10000");
  // The note must differ from the plain count, so that a user does not take the first 10000 lines
  // for all there are.
  EXPECT_EQ(window->Text("Label_SearchNote"), "10000 lines found; the search stopped there");
}

TEST_F(SearchWindowTest, TabReachesThePagesControlsInOrderAndItsTextsComeFromTheLanguage) {
  WriteFileBytes(LangPath("german.ini"),
                 "[taldrum]\r\nTabSheet_Search=Suche\r\nButton_Search=Suchen\r\n"
                 "SearchAllSenders=alle\r\nLabel_SearchText=Text:\r\n");
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nlang=german.ini\r\n");
  Open();
  OpenSearch();
  EXPECT_EQ(window->TabCaptions(), (Strings{"Settings", "Suche"}));
  EXPECT_EQ(window->Text("Button_Search"), "Suchen");
  EXPECT_EQ(window->Text("Label_SearchText"), "Text:");
  // No log files exist in this test, so the entry for all senders, in the chosen language, is the
  // whole list.
  EXPECT_EQ(window->Rows("ComboBox_SearchSender"), Strings{"alle"});
  window->Focus("PageControl1");
  const Strings order = {"ComboBox_SearchSender", "Edit_SearchFrom",     "Edit_SearchTo",
                         "Edit_SearchText",       "CheckBox_SearchCase", "Button_Search",
                         "ListView_SearchResults", "PageControl1"};
  Strings forward;
  for (size_t i = 0; i < order.size(); ++i) {
    window->PressTab();
    forward.push_back(window->Focused());
  }
  EXPECT_EQ(forward, order);
}

// The search has a thread of its own: while it runs, what arrives over UDP reaches its tab, and
// the button that started it cancels it.
TEST_F(SearchWindowTest, TheLiveTabKeepsReceivingWhileASearchRuns) {
  const int port = SettingsWithFreePort("file_name_format=%\\yyyymmdd'.log'\r\n");
  // Every place is a candidate for this text and none is it: a slow search.
  const std::string lines = [] {
    // Lines of 100 bytes up to at least 1 MiB, which takes 10486 of them. With 48 such files the
    // search has about 48 MiB to read.
    std::string text;
    while (text.size() < (1 << 20)) text += std::string(98, 'a') + "\r\n";
    return text;
  }();
  for (int i = 0; i < 48; ++i) {
    WriteFileBytes(Path("10.9.0." + std::to_string(i + 1) + "/20261216.log"), lines);
  }
  Open(true);
  ASSERT_TRUE(window->Receiver()->ReceiverStatus.Started);
  OpenSearch();
  window->SetText("Edit_SearchText", "abbbbbbbbbbbbbbbbbbbbbbbbbbbba");
  // Clicked directly and not through Search, which would wait for the end. The test needs the time
  // in which the search is still running.
  window->ClickButton("Button_Search");
  ASSERT_EQ(window->Text("Button_Search"), "Cancel");
  testing::SendDatagram("127.0.0.1", port, "<13>while searching");
  ASSERT_TRUE(window->PumpUntil([&] { return window->Tabs().Records().size() == 1; }));
  // Checked again after the message has arrived. If the search had ended by then, the test would
  // say nothing about receiving during a search.
  EXPECT_EQ(window->Text("Button_Search"), "Cancel");
  EXPECT_EQ(Lines(0), Strings{"<13>while searching"});
  window->ClickButton("Button_Search");
  // Cancelling takes effect a little later, when the search's thread has stopped and reported, so
  // the window is run until the note appears.
  ASSERT_TRUE(window->PumpUntil([&] { return !window->Text("Label_SearchNote").empty(); }));
  EXPECT_EQ(window->Text("Label_SearchNote"), "0 lines found; cancelled");
  EXPECT_EQ(window->Text("Button_Search"), "Search");
}

// Screenshot ------------------------------------------------------------------------------------

TEST_F(WindowTest, ScreenshotWithSendersFindAndCounts) {
  SettingsWithFreePort();  // the status bar shows the port open
  Open(true);
  const std::pair<const char*, const char*> traffic[] = {
      {"192.168.0.1", "<134>Dec 17 03:14:46 fw-01 kernel: [UFW BLOCK] IN=eth0 SRC=203.0.113.7 DPT=22"},
      {"192.168.0.12", "<30>Dec 17 03:14:47 nas dhcpd: DHCPACK on 192.168.0.40 to 3c:22:fb:10:aa:01"},
      {"10.20.0.3", "<189>Dec 17 03:14:47 sw-core %LINK-3-UPDOWN: Interface Gi0/7, changed state to up"},
  };
  // 12 rounds of 3 senders give 36 messages. The single error line and the 4 that follow it make
  // 41, the number the counts panel must reach before the picture is taken.
  for (int round = 0; round < 12; ++round) {
    for (const auto& [host, text] : traffic) {
      ShowFunction(host, std::string(text) + " #" + std::to_string(round));
    }
  }
  // The one message that contains the word searched for below, so exactly this line is highlighted
  // in the picture. The 4 lines after it keep it from being the newest.
  ShowFunction("192.168.0.1",
               "<131>Dec 17 03:14:49 fw-01 sshd[2211]: error: maximum authentication attempts "
               "exceeded for root from 203.0.113.7 port 50122");
  ShowMany("192.168.0.1", "<134>Dec 17 03:14:50 fw-01 kernel: [UFW ALLOW] IN=eth0 #", 4);
  window->ClickTab(1);
  window->Press(Key::kF, true);
  window->Type("maximum");
  ASSERT_TRUE(window->PumpUntil([&] { return window->CountsPanelText() == "Kept: 41  Senders: 3"; }));
  // The platform is part of the name, so the pictures of the two toolkits do not overwrite each
  // other.
  EXPECT_TRUE(testing::SavePng(window->Grab(),
                               testing::ScreenshotPath("window-" + window->Platform() + ".png")));
}

}  // namespace
}  // namespace taldrum
