// What only the Qt window has: its widgets' own properties, the failure of a save on Linux, and
// the program itself under signals and a lost X server.
// The shared behaviour is in desktop/window_conformance_test.cc.
#include "desktop/qt/main_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextBlock>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testing/main_thread_conformance.h"
#include "core/platform.h"
#include "testing/test_util.h"
#include "desktop/qt/qt_main_thread.h"
#include "desktop/qt/qt_test_util.h"
#include "desktop/qt/sender_box.h"
#include "desktop/window_driver.h"

namespace taldrum {
namespace {

using ::testing::ElementsAre;
using testing::ReadFileBytes;
using testing::ShownBox;
using testing::TempDir;
using testing::WriteFileBytes;

class QtFormTest : public ::testing::Test {
 protected:
  QtFormTest() : window(testing::MakeWindowDriver()) {}
  ~QtFormTest() override { window->Close(); }

  std::string LangPath(const std::string& name) const { return dir / ("lang/" + name); }
  TForm1& Form() { return testing::FormOf(*window); }

  TempDir dir;
  std::unique_ptr<testing::WindowDriver> window;
};

TEST_F(QtFormTest, WidgetsAsDesigned) {
  window->Open(dir.path(), false);
  EXPECT_EQ(Form().size(), QSize(552, 323));
  Form().resize(100, 100);
  EXPECT_EQ(Form().size(), QSize(552, 323));  // the client area of a 560 x 350 frame
  EXPECT_EQ(Form().font().family(), "Tahoma");
  EXPECT_EQ(Form().font().pixelSize(), 11);
  EXPECT_TRUE(Form().ComboBox_Lang->isEditable());
  EXPECT_EQ(Form().Memo_OnlySubstrings->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(Form().Memo_IgnoreSubstrings->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(QtFormTest, LanguageTextsInTheLocalesCharacterSet) {
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\r\nLabel_Buffer=B\xC3\xBA" "fer (bytes)\r\n");
  window->Open(dir.path(), false);
  EXPECT_EQ(Form().Label_Buffer->text(), QString::fromUtf8("B\xC3\xBA" "fer (bytes)"));
  EXPECT_EQ(Form().Label_Buffer->width(), Form().Label_Buffer->sizeHint().width());
}

// The box's canvas wraps bytes: it must cut only where the decoder starts a character, or one
// character shows as two wrong ones; bytes that decode to nothing whole are one character each.
TEST(QtBoxCanvasTest, FitsWholeCharactersOnly) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  const QPalette palette;
  const std::unique_ptr<BoxCanvas> box = MakeBoxCanvas(font, palette);
  BoxCanvas& canvas = *box;
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> boundaries;  // every place the canvas may cut
  };
  const Case cases[] = {
      {"ASCII", "abc", {0, 1, 2, 3}},
      {"two, three and four bytes", e_acute + euro + clef, {0, 2, 5, 9}},
      {"a lead byte cut short", "\xE2\x82" "A", {0, 1, 2, 3}},
      {"stray bytes and an overlong form", "\xFF\xE0\x80\x80", {0, 1, 2, 3, 4}},
      {"a surrogate's encoding", "\xED\xA0\x80" + e_acute, {0, 1, 2, 3, 5}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> cuts;
    for (int width = 0; width < canvas.Width(c.text) + 5; ++width) {
      const size_t fit = canvas.Fit(c.text, width);
      if (cuts.empty() || cuts.back() != fit) cuts.push_back(fit);
      // Never wider than allowed, but for a row's first character.
      EXPECT_TRUE(canvas.Width(c.text.substr(0, fit)) <= width || fit == cuts.front())
          << c.name << " at " << width;
    }
    cuts.insert(cuts.begin(), 0);
    EXPECT_EQ(cuts, c.boundaries) << c.name;
  }
  // A long line: the row ends on the last character that fits, however long the line.
  const std::string line(5000, 'x');
  const size_t fit = canvas.Fit(line, 300);
  EXPECT_LE(canvas.Width(line.substr(0, fit)), 300);
  EXPECT_GT(canvas.Width(line.substr(0, fit + 1)), 300);
}

// A read-only tmpfs mounted inside the test's own mount namespace: refused even to root.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& path, const std::string& file,
                          const std::string& bytes)
      : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) return;
    WriteFileBytes(path + file, bytes);
    read_only_ = mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFolder() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ready() const { return mounted_ && read_only_; }

 private:
  std::string path_;
  bool mounted_ = false;
  bool read_only_ = false;
};

TEST_F(QtFormTest, SaveToReadOnlySettingsFileShowsErrorAndKeepsTheFile) {
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const std::string folder = dir / "ro/";
  const std::string before = "[taldrum]\r\nport=1514\r\n";
  ReadOnlyFolder read_only(folder, "taldrum.ini", before);
  ASSERT_TRUE(read_only.ready());
  window->Open(folder, false);
  window->SetText("Edit_Port", "2000");
  window->ClickButton("Button_SaveSettings");
  EXPECT_THAT(window->Boxes(),
              ElementsAre(ShownBox{"error", "Taldrum Application",
                                   "Cannot create file \"" + folder + "taldrum.ini\". " +
                                       SystemErrorText(EROFS) + "."}));
  EXPECT_EQ(ReadFileBytes(folder + "taldrum.ini"), before);
  EXPECT_TRUE(Form().isVisible());  // the window carries on
}

// The program itself -----------------------------------------------------------------------------

// taldrum_application, copied into a folder of its own and started on an X server of its own,
// which the test may take away.
class ApplicationTest : public ::testing::Test {
 protected:
  ~ApplicationTest() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    StopXvfb();
  }

  void Start() {
    const std::string exe = dir / "taldrum_application";
    std::filesystem::copy_file(TALDRUM_APPLICATION, exe);
    port = testing::FreeUdpPort();
    WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nport=" + std::to_string(port) +
                                            "\r\nfile_name_format=%'.log'\r\n");
    std::string display;
    xvfb_ = testing::StartXvfb(display);
    ASSERT_GT(xvfb_, 0);
    // A sanitizer build of the program checks for leaks at its exit, as the tests do.
    const std::string suppressions = dir / "leaks.supp";
    WriteFileBytes(suppressions, testing::kLeakSuppressions);
    const char* leak_options = std::getenv("LSAN_OPTIONS");
    const std::string leak_checker = std::string(leak_options ? leak_options : "") +
                                     ":suppressions=" + suppressions;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("LSAN_OPTIONS", leak_checker.c_str(), 1);
      ::unsetenv("QT_QPA_PLATFORM");
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Listening once the audit log says so; running once its loop hands a datagram over.
    for (int i = 0; i < 6000 && testing::LogTexts(dir / "audit.log").size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(SendAndStore(1));
  }

  // Sends `count` more datagrams from 127.0.0.2 and waits until the file holds all sent so far.
  bool SendAndStore(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string text = "message " + std::to_string(sent_++);
      testing::SendDatagram("127.0.0.2", port, text);
      expected_ += text + "\r\n";
    }
    for (int i = 0; i < 6000; ++i) {
      if (ReadFileBytes(dir / "127.0.0.2.log") == expected_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The exit status, once the process has ended by itself; -1 when it has not within 60 s.
  int WaitForExit() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void StopXvfb() {
    if (xvfb_ <= 0) return;
    ::kill(xvfb_, SIGKILL);
    ::waitpid(xvfb_, nullptr, 0);
    xvfb_ = -1;
  }

  std::vector<std::string> FullAuditLog() const {
    return {"Starting", "File format = %'.log'", "Syslog port = UDP " + std::to_string(port) + ", active",
            "File name change interval = 0 ms, inactive", "Exiting"};
  }

  TempDir dir;
  int port = 0;
  pid_t pid_ = -1;
  pid_t xvfb_ = -1;
  int sent_ = 0;
  std::string expected_;
};

// A stop from outside runs the normal exit: the listener stops, what arrived is stored, and
// "Exiting" is the audit log's last line.
TEST_F(ApplicationTest, StopSignalsRunTheNormalExit) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Start();
    ASSERT_TRUE(SendAndStore(200));
    ::kill(pid_, signal);
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(testing::LogTexts(dir / "audit.log"), FullAuditLog());
    EXPECT_EQ(ReadFileBytes(dir / "127.0.0.2.log"), expected_);
    EXPECT_EQ(ReadFileBytes(dir / "error.log"), "");
    StopXvfb();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    sent_ = 0;
    expected_.clear();
  }
}

// The end of the desktop session takes the X server with it: Qt ends the process, and the exit
// runs on the way out.
TEST_F(ApplicationTest, EndOfTheXConnectionRunsTheNormalExit) {
  Start();
  ASSERT_TRUE(SendAndStore(200));
  StopXvfb();
  EXPECT_NE(WaitForExit(), -1);
  EXPECT_EQ(testing::LogTexts(dir / "audit.log"), FullAuditLog());
  EXPECT_EQ(ReadFileBytes(dir / "127.0.0.2.log"), expected_);
}

TEST(QtMainThreadQueueTest, HandOversRunOnTheMainThreadInOrder) {
  QtMainThreadQueue queue;
  auto window = testing::MakeWindowDriver();
  testing::ExpectHandOversRunOnTheMainThreadInOrder(
      queue, [&](const std::function<bool()>& done) { return window->PumpUntil(done); });
}

}  // namespace
}  // namespace taldrum
