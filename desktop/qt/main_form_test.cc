// The real window, driven as a user would: under an X server of its own (qt_test_main.cc).
#include "desktop/qt/main_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/platform.h"
#include "desktop/qt/qt_main_thread.h"
#include "desktop/qt/qt_test_util.h"
#include "testing/main_thread_conformance.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::BoxWatcher;
using testing::ReadFileBytes;
using testing::ShownBox;
using testing::TempDir;
using testing::WriteFileBytes;

const std::string kBindError = "Could not bind socket. Address and port are already in use.";

// Runs the event loop until `done` holds; false after 10 seconds.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QStringList Lines(const QPlainTextEdit* memo) {
  QStringList lines;
  for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
    lines.append(block.text());
  }
  return lines;
}

class FormTest : public ::testing::Test {
 protected:
  ~FormTest() override { Close(); }

  std::string LangPath(const std::string& name) const { return dir / ("lang/" + name); }

  /// The window (and, with `receiver`, the receiver module) in the order of the program's start.
  void Open(bool receiver, const std::string& directory = {}) {
    const std::string where = directory.empty() ? dir.path() : directory;
    queue = std::make_unique<QtMainThreadQueue>();
    form = std::make_unique<TForm1>(where);
    if (receiver) {
      ReceiverEnvironment environment;
      environment.directory = where;
      environment.main_thread = queue.get();
      environment.handle_exception = ShowExceptionBox;
      module = std::make_unique<TDataModule_Main>(std::move(environment));
      form->SetReceiverStatus(&module->ReceiverStatus);
    }
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }

  /// The program's exit: the receiver first, then the window, then the tab records.
  void Close() {
    module.reset();
    form.reset();
    TabContents.clear();
    queue.reset();
  }

  void MiddleClickTab(int index) {
    QTabBar* bar = form->PageControl1->tabBar();
    QTest::mouseClick(bar, Qt::MiddleButton, {}, bar->tabRect(index).center());
  }

  /// Shows messages through the hook and lets the window append them.
  void Show(const std::string& host, const std::string& text) {
    ShowFunction(host, text);
    ASSERT_TRUE(WaitFor([this] { return !form->HasPendingLines(); }));
  }

  QStringList TabTexts() const {
    QStringList texts;
    for (int i = 0; i < form->PageControl1->count(); ++i) {
      texts.append(form->PageControl1->tabText(i));
    }
    return texts;
  }

  TempDir dir;
  BoxWatcher boxes;
  std::unique_ptr<QtMainThreadQueue> queue;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TDataModule_Main> module;
};

// Settings page ---------------------------------------------------------------------------------

TEST_F(FormTest, DefaultPageWithoutSettingsFileOrLanguageFolder) {
  Open(false);
  EXPECT_EQ(form->windowTitle(), "Taldrum Application");
  EXPECT_EQ(form->Edit_Port->text(), "514");
  EXPECT_EQ(form->Edit_Buffer->text(), "131072");
  EXPECT_EQ(form->Edit_FileNameFormat->text(), "YYYY'\\'MMDD'.txt'");
  EXPECT_EQ(form->ComboBox_Lang->currentText(), "english.ini");
  EXPECT_EQ(form->ComboBox_Lang->count(), 0);
  EXPECT_EQ(form->Memo_OnlySubstrings->toPlainText(), "");
  EXPECT_EQ(form->Memo_IgnoreSubstrings->toPlainText(), "");
  EXPECT_EQ(form->Label_Port->text(), "Listen port (UDP)");
  EXPECT_EQ(form->Label_IgnoreSubstrings->text(), "Ignore messages with substrings below");
  EXPECT_EQ(form->Button_SaveSettings->text(), "Save");
  EXPECT_EQ(TabTexts(), QStringList{"Settings"});
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(FormTest, LanguageListOffersTheIniEntriesWithoutSelecting) {
  WriteFileBytes(LangPath("german.ini"), "");
  WriteFileBytes(LangPath("french.ini"), "");
  WriteFileBytes(LangPath("readme.txt"), "");
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=klingon.ini\n");
  Open(false);
  QStringList items;
  for (int i = 0; i < form->ComboBox_Lang->count(); ++i)
    items.append(form->ComboBox_Lang->itemText(i));
  items.sort();
  EXPECT_EQ(items, (QStringList{"french.ini", "german.ini"}));
  EXPECT_EQ(form->ComboBox_Lang->currentIndex(), -1);
  EXPECT_EQ(form->ComboBox_Lang->currentText(), "klingon.ini");
  EXPECT_EQ(form->Label_Port->text(), "Listen port (UDP)");  // no such file: built-in texts
}

TEST_F(FormTest, ControlsWhereDesignedAndAnchoredToTheBottom) {
  Open(false);
  QWidget* page = form->TabSheet_Settings;
  const std::pair<QWidget*, QRect> fixed[] = {
      {form->Edit_Port, QRect(16, 32, 121, 21)},
      {form->Edit_Buffer, QRect(143, 32, 121, 21)},
      {form->Edit_FileNameFormat, QRect(270, 32, 121, 21)},
      {form->ComboBox_Lang, QRect(397, 32, 121, 21)},
  };
  for (const auto& [control, rect] : fixed) {
    EXPECT_EQ(control->geometry(), rect) << control->objectName().toStdString();
  }
  EXPECT_EQ(form->Label_Port->pos(), QPoint(16, 13));
  EXPECT_EQ(form->Label_IgnoreSubstrings->pos(), QPoint(270, 59));
  EXPECT_EQ(form->size(), QSize(552, 323));
  EXPECT_EQ(form->PageControl1->geometry(), QRect(5, 5, 542, 294));
  EXPECT_EQ(form->StatusBar1->geometry(), QRect(0, 304, 552, 19));

  for (const QSize size : {QSize(552, 323), QSize(800, 600)}) {
    form->resize(size);
    QCoreApplication::processEvents();
    const int height = page->height();
    EXPECT_EQ(form->Memo_OnlySubstrings->geometry(), QRect(16, 78, 248, height - 45 - 78));
    EXPECT_EQ(form->Memo_IgnoreSubstrings->geometry(), QRect(270, 78, 248, height - 45 - 78));
    EXPECT_EQ(form->Button_SaveSettings->geometry(), QRect(16, height - 14 - 25, 75, 25));
    EXPECT_EQ(form->PageControl1->geometry(), QRect(5, 5, size.width() - 10, size.height() - 29));
    EXPECT_EQ(form->StatusBar1->geometry(), QRect(0, size.height() - 19, size.width(), 19));
    EXPECT_EQ(form->StatusBar1->PanelWidth(0), size.width() / 2);
  }
  form->resize(100, 100);
  EXPECT_EQ(form->size(), QSize(552, 323));

  // Buffer, pattern, port, language, the two boxes, the button.
  QStringList order;
  QWidget* widget = form->Edit_Buffer;
  do {
    if (widget->parentWidget() == page && (widget->focusPolicy() & Qt::TabFocus)) {
      order.append(widget->objectName());
    }
    widget = widget->nextInFocusChain();
  } while (widget != form->Edit_Buffer);
  EXPECT_EQ(order,
            (QStringList{"Edit_Buffer", "Edit_FileNameFormat", "Edit_Port", "ComboBox_Lang",
                         "Memo_OnlySubstrings", "Memo_IgnoreSubstrings", "Button_SaveSettings"}));
}

TEST_F(FormTest, SaveTakesTypedLinesAndLeavesGapsForBlankOnes) {
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\r\nchange_file_name=60000\r\nfile_name_format=caf\xE9\r\n"
                 "[only_substrings]\r\n0=old\r\n");
  Open(false);
  form->Edit_Port->selectAll();
  QTest::keyClicks(form->Edit_Port, "1514");
  form->Memo_OnlySubstrings->clear();
  QTest::keyClicks(form->Memo_OnlySubstrings, "alpha");
  QTest::keyClick(form->Memo_OnlySubstrings, Qt::Key_Return);
  QTest::keyClick(form->Memo_OnlySubstrings, Qt::Key_Return);
  QTest::keyClicks(form->Memo_OnlySubstrings, "beta");
  // One substring far wider than its box: wrapped on screen, still one entry.
  const QString wide = QString("x").repeated(300);
  QTest::keyClicks(form->Memo_IgnoreSubstrings, "  " + wide);
  QTest::keyClick(form->Memo_IgnoreSubstrings, Qt::Key_Return);
  QTest::keyClicks(form->Memo_IgnoreSubstrings, "   ");
  QCoreApplication::processEvents();
  ASSERT_GT(form->Memo_IgnoreSubstrings->document()->firstBlock().layout()->lineCount(), 1);

  QTest::mouseClick(form->Button_SaveSettings, Qt::LeftButton);
  EXPECT_THAT(boxes.boxes(),
              ::testing::ElementsAre(ShownBox{QMessageBox::Information, "Done",
                                              "To apply settings, restart application/service"}));
  // The pattern's byte that UTF-8 cannot show went back to the file as it was.
  EXPECT_EQ(ReadFileBytes(dir / "taldrum.ini"),
            "[taldrum]\r\nchange_file_name=60000\r\nfile_name_format=caf\xE9\r\nport=1514\r\n"
            "buffer=131072\r\nlang=english.ini\r\n\r\n"
            "[ignore_substrings]\r\n0=  " +
                wide.toStdString() +
                "\r\n\r\n"
                "[only_substrings]\r\n0=alpha\r\n2=beta\r\n\r\n");
  // The page keeps what was typed; the receiver is not touched.
  EXPECT_EQ(form->Edit_Port->text(), "1514");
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

TEST_F(FormTest, SaveToReadOnlySettingsFileShowsErrorAndKeepsTheFile) {
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const std::string folder = dir / "ro/";
  const std::string before = "[taldrum]\r\nport=1514\r\n";
  ReadOnlyFolder read_only(folder, "taldrum.ini", before);
  ASSERT_TRUE(read_only.ready());
  Open(false, folder);
  form->Edit_Port->setText("2000");
  QTest::mouseClick(form->Button_SaveSettings, Qt::LeftButton);
  const QString message = QString::fromStdString("Cannot create file \"" + folder +
                                                 "taldrum.ini\". " + SystemErrorText(EROFS) + ".");
  EXPECT_THAT(boxes.boxes(), ::testing::ElementsAre(
                                 ShownBox{QMessageBox::Critical, "Taldrum Application", message}));
  EXPECT_EQ(ReadFileBytes(folder + "taldrum.ini"), before);
  EXPECT_TRUE(form->isVisible());  // the window carries on
}

// Interface languages ---------------------------------------------------------------------------

TEST_F(FormTest, LanguageFileRenamesCaptionsPortWordAndDoneBox) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\r\nport=" + std::to_string(port) + "\r\nlang=test.ini\r\n");
  WriteFileBytes(LangPath("test.ini"),
                 "[taldrum]\r\nlabel_port=Puerto de escucha (UDP)\r\nLabel_Buffer=first\r\n"
                 "Label_Buffer=B\xC3\xBA"
                 "fer (bytes)\r\nTabSheet_Settings=Ajustes\r\n"
                 "Button_SaveSettings=Guardar\r\nEdit_Port=999\r\nPort=Puerto\r\nDone=Hecho\r\n"
                 "[other]\r\nLabel_Lang=no\r\n");
  Open(true);
  EXPECT_EQ(form->Label_Port->text(), "Puerto de escucha (UDP)");
  EXPECT_EQ(form->Label_Port->pos(), QPoint(16, 13));
  EXPECT_EQ(form->Label_Port->width(), form->Label_Port->sizeHint().width());
  EXPECT_EQ(form->Label_Buffer->text(), QString::fromUtf8("B\xC3\xBA"
                                                          "fer (bytes)"));
  EXPECT_EQ(form->PageControl1->tabText(0), "Ajustes");
  EXPECT_EQ(form->Button_SaveSettings->text(), "Guardar");
  EXPECT_EQ(form->Edit_Port->text(), QString::number(port));
  EXPECT_EQ(form->Label_Lang->text(), "Language");
  EXPECT_EQ(form->Logic().StatusText(module->ReceiverStatus),
            "Puerto " + std::to_string(port) + ": OK");

  QTest::mouseClick(form->Button_SaveSettings, Qt::LeftButton);
  EXPECT_THAT(boxes.boxes(),
              ::testing::ElementsAre(ShownBox{QMessageBox::Information, "Hecho",
                                              "To apply settings, restart application/service"}));
}

TEST_F(FormTest, EmptyLabelPortShowsNothing) {
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\nLabel_Port=\n");
  Open(false);
  EXPECT_EQ(form->Label_Port->text(), "");
  EXPECT_LT(form->Label_Port->width(), 10);
}

TEST_F(FormTest, UnreadableLanguageFileShowsErrorAndLeavesThePageEmpty) {
  const std::string name(300, 'x');  // longer than a file name may be
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=" + name + "\n");
  WriteFileBytes(LangPath("english.ini"), "");  // the folder exists, the name cannot
  Open(false);
  ASSERT_TRUE(WaitFor([&] { return !boxes.boxes().empty(); }));
  EXPECT_THAT(boxes.boxes(),
              ::testing::ElementsAre(
                  ShownBox{QMessageBox::Critical, "Taldrum Application",
                           QString::fromStdString("Cannot open file \"" + LangPath(name) + "\". " +
                                                  SystemErrorText(ENAMETOOLONG) + ".")}));
  EXPECT_EQ(form->Edit_Port->text(), "");
  EXPECT_EQ(form->ComboBox_Lang->currentText(), "");
  EXPECT_EQ(form->Label_Port->text(), "Listen port (UDP)");
  EXPECT_EQ(form->Logic().StatusText(TReceiverStatus{514, true, ""}), " 514: OK");
}

TEST_F(FormTest, ShippedLanguagesHaveEveryTextAndFitTheWindow) {
  const std::string shipped = QCoreApplication::applicationDirPath().toStdString() + "/lang/";
  const std::vector<std::string> keys = {"TabSheet_Settings",
                                         "Label_Port",
                                         "Label_Buffer",
                                         "Label_FileNameFormat",
                                         "Label_Lang",
                                         "Label_OnlySubstrings",
                                         "Label_IgnoreSubstrings",
                                         "Button_SaveSettings",
                                         "Port",
                                         "Done",
                                         "SettingsSaveRestart"};
  for (const char* file : {"english.ini", "german.ini", "french.ini"}) {
    SCOPED_TRACE(file);
    const MemIniFile lang(shipped + file);
    for (const std::string& key : keys) {
      EXPECT_NE(lang.ReadString("taldrum", key, "\x01"), "\x01") << key;
    }
    WriteFileBytes(LangPath(file), ReadFileBytes(shipped + file));
    WriteFileBytes(dir / "taldrum.ini", std::string("[taldrum]\nlang=") + file + "\n");
    Open(false);
    // No label runs into the control to its right, no caption is cut.
    const int page = form->TabSheet_Settings->width();
    const std::pair<QLabel*, int> limits[] = {
        {form->Label_Port, 143},           {form->Label_Buffer, 270},
        {form->Label_FileNameFormat, 397}, {form->Label_Lang, page},
        {form->Label_OnlySubstrings, 270}, {form->Label_IgnoreSubstrings, page},
    };
    for (const auto& [label, limit] : limits) {
      EXPECT_LT(label->geometry().right() + 4, limit) << label->objectName().toStdString();
    }
    const QFontMetrics metrics(form->Button_SaveSettings->font());
    EXPECT_LE(metrics.horizontalAdvance(form->Button_SaveSettings->text()) + 12, 75);
    Close();
  }
  // English is the built-in language.
  std::filesystem::remove_all(dir / "lang");
  std::filesystem::remove(dir / "taldrum.ini");
  Open(false);
  const MemIniFile english(shipped + "english.ini");
  for (const std::string& key : keys) {
    QString built_in;
    if (key == "Port" || key == "Done") {
      built_in = QString::fromStdString(key);
    } else if (key == "SettingsSaveRestart") {
      built_in = "To apply settings, restart application/service";
    } else if (key == "TabSheet_Settings") {
      built_in = form->PageControl1->tabText(0);
    } else {
      QWidget* control = form->findChild<QWidget*>(QString::fromStdString(key));
      ASSERT_NE(control, nullptr) << key;
      built_in = control->property("text").toString();
    }
    EXPECT_EQ(ToDisplay(english.ReadString("taldrum", key, "")), built_in) << key;
  }
}

// Status bar ------------------------------------------------------------------------------------

class StatusPanelTest : public FormTest {
 protected:
  QImage Grab() { return form->StatusBar1->grab().toImage().convertToFormat(QImage::Format_RGB32); }
  int TextWidth(const std::string& text) const {
    return QFontMetrics(form->StatusBar1->font()).horizontalAdvance(ToDisplay(text));
  }
  // True when every pixel of [left, right) x [top, bottom) has `color`.
  static bool Plain(const QImage& image, int left, int top, int right, int bottom, QRgb color) {
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        if (image.pixel(x, y) != color) return false;
      }
    }
    return true;
  }
  static bool Inked(const QImage& image, int left, int top, int right, int bottom, QRgb color) {
    return !Plain(image, left, top, right, bottom, color);
  }
};

TEST_F(StatusPanelTest, GreenWithPortOkOnAFreePort) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  ASSERT_TRUE(module->ReceiverStatus.Started);
  const std::string text = "Port " + std::to_string(port) + ": OK";
  EXPECT_EQ(form->Logic().StatusText(module->ReceiverStatus), text);

  const QImage image = Grab();
  const TRect r = form->StatusBar1->PanelRect(0);
  const QRgb green = qRgb(0, 255, 0);
  EXPECT_EQ(form->StatusBar1->PanelWidth(0), form->StatusBar1->width() / 2);
  const int text_end = r.Left + 1 + TextWidth(text);
  ASSERT_LT(text_end + 2, r.Right);
  EXPECT_TRUE(Plain(image, r.Left, r.Top, r.Left + 1, r.Bottom, green));      // offset 1
  EXPECT_TRUE(Plain(image, r.Left, r.Top, r.Right, r.Top + 1, green));        // offset 1 down
  EXPECT_TRUE(Inked(image, r.Left + 1, r.Top, r.Left + 8, r.Bottom, green));  // the "P"
  EXPECT_TRUE(Plain(image, text_end + 1, r.Top, r.Right, r.Bottom, green));   // no " ..."
  // Panel 1 is the bar's own.
  const TRect plain = form->StatusBar1->PanelRect(1);
  EXPECT_NE(image.pixel(plain.Right - 5, plain.Top + 5), green);
}

TEST_F(StatusPanelTest, RedWithTheBindErrorAndEllipsisOnATakenPort) {
  const int port = testing::FreeUdpPort();
  testing::PortHolder holder(port);
  ASSERT_TRUE(holder.holding());
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  ASSERT_FALSE(module->ReceiverStatus.Started);
  const std::string text = "Port " + std::to_string(port) + ": " + kBindError;
  EXPECT_EQ(form->Logic().StatusText(module->ReceiverStatus), text);

  const QImage image = Grab();
  const TRect r = form->StatusBar1->PanelRect(0);
  const QRgb red = qRgb(255, 0, 0);
  ASSERT_GT(TextWidth(text), r.Right - r.Left);
  EXPECT_TRUE(Inked(image, r.Left + 1, r.Top, r.Left + 8, r.Bottom, red));
  // " ..." covers the right end: drawn opaque 3 pixels left of its box, the box's last 3 pixels
  // plain. Compare with " ..." drawn alone the same way.
  const int width = TextWidth(" ...");
  QImage expected(width, r.Bottom - r.Top, QImage::Format_RGB32);
  expected.fill(red);
  {
    QPainter painter(&expected);
    painter.setFont(form->StatusBar1->font());
    painter.setPen(form->StatusBar1->palette().color(QPalette::ButtonText));
    painter.drawText(-3, 1 + painter.fontMetrics().ascent(), " ...");
  }
  EXPECT_EQ(image.copy(r.Right - width, r.Top, width, r.Bottom - r.Top), expected);
  EXPECT_TRUE(Plain(image, r.Right - 3, r.Top, r.Right, r.Bottom, red));
}

// Sender tabs -----------------------------------------------------------------------------------

TEST_F(FormTest, TwoInterleavingSendersOverUdpMakeTwoTabsInOrder) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  ASSERT_TRUE(module->ReceiverStatus.Started);
  const std::pair<const char*, std::string> sent[] = {
      {"127.0.0.2", "<13>Jan  1 00:00:00 alpha: link up"},
      {"127.0.0.3",
       "<14>beta: temperature 41 \xC2\xB0"
       "C"},
      {"127.0.0.2", "<13>alpha: link down"},
      {"127.0.0.3", ""},
      {"127.0.0.2", "<11>alpha: two\r\nlines"},
  };
  for (const auto& [from, payload] : sent) testing::SendDatagram(from, port, payload);
  ASSERT_TRUE(WaitFor([] {
    return TabContents.size() == 2 && TabContents[0].Memo->LineCount() == 3 &&
           TabContents[1].Memo->LineCount() == 2;
  }));
  EXPECT_EQ(TabTexts(), (QStringList{"Settings", "127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
  EXPECT_EQ(form->PageControl1->widget(1)->objectName(), "_TabSheet0");
  EXPECT_EQ(TabContents[1].Memo->objectName(), "_Memo1");
  EXPECT_TRUE(TabContents[1].Memo->isReadOnly());
  EXPECT_EQ(TabContents[1].Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(Lines(TabContents[0].Memo),
            (QStringList{"<13>Jan  1 00:00:00 alpha: link up", "<13>alpha: link down",
                         QString("<11>alpha: two") + QChar::LineSeparator + "lines"}));
  EXPECT_EQ(Lines(TabContents[1].Memo),
            (QStringList{QString::fromUtf8("<14>beta: temperature 41 \xC2\xB0"
                                           "C"),
                         ""}));

  form->PageControl1->setCurrentIndex(1);
  QCoreApplication::processEvents();
  const QString shot = QCoreApplication::applicationDirPath() + "/desktop_two_senders.png";
  EXPECT_TRUE(form->grab().save(shot));
}

TEST_F(FormTest, MiddleClicksCloseOnlySenderTabs) {
  Open(false);
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    Show(host, std::string("first from ") + host);
  }
  Show("10.0.0.3", "second from 10.0.0.3");
  ASSERT_EQ(form->PageControl1->count(), 5);

  MiddleClickTab(0);  // the settings tab
  QTabBar* bar = form->PageControl1->tabBar();
  const QPoint strip = bar->mapTo(form->PageControl1, bar->tabRect(4).center()) + QPoint(200, 0);
  ASSERT_EQ(form->PageControl1->IndexOfTabAt(strip.x(), strip.y()), -1);
  QTest::mouseClick(form->PageControl1, Qt::MiddleButton, {}, strip);
  QTest::mouseClick(bar, Qt::RightButton, {}, bar->tabRect(1).center());
  EXPECT_EQ(form->PageControl1->count(), 5);

  // The active tab: the one to its left becomes active.
  form->PageControl1->setCurrentIndex(2);
  MiddleClickTab(2);
  EXPECT_EQ(TabTexts(), (QStringList{"Settings", "10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(form->PageControl1->currentIndex(), 1);
  EXPECT_TRUE(TabContents[1].Closed);
  EXPECT_EQ(Lines(TabContents[2].Memo),
            (QStringList{"first from 10.0.0.3", "second from 10.0.0.3"}));

  // An inactive tab: only it goes; the active one stays, those to its right keep their lines.
  MiddleClickTab(2);
  EXPECT_EQ(TabTexts(), (QStringList{"Settings", "10.0.0.1", "10.0.0.4"}));
  EXPECT_EQ(form->PageControl1->currentIndex(), 1);
  EXPECT_EQ(form->PageControl1->widget(2), TabContents[3].TabSheet);
  EXPECT_EQ(Lines(TabContents[3].Memo), QStringList{"first from 10.0.0.4"});

  // The active first sender tab: the settings tab becomes active.
  MiddleClickTab(1);
  EXPECT_EQ(TabTexts(), (QStringList{"Settings", "10.0.0.4"}));
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
  EXPECT_EQ(TabContents.size(), 4u);
}

TEST_F(FormTest, ClosedSendersNextMessageOpensANewTab) {
  Open(false);
  Show("10.0.0.1", "one");
  Show("10.0.0.2", "other");
  MiddleClickTab(1);
  Show("10.0.0.1", "two");
  EXPECT_EQ(TabTexts(), (QStringList{"Settings", "10.0.0.2", "10.0.0.1"}));
  ASSERT_EQ(TabContents.size(), 3u);
  EXPECT_TRUE(TabContents[0].Closed);
  EXPECT_EQ(TabContents[2].TabSheet->objectName(), "_TabSheet2");
  EXPECT_EQ(form->PageControl1->widget(2), TabContents[2].TabSheet);
  EXPECT_EQ(Lines(TabContents[2].Memo), QStringList{"two"});
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
}

TEST_F(FormTest, OneLinePerMessageNewestInView) {
  Open(false);
  Show("10.0.0.1", "");
  Show("10.0.0.1", "after an empty first");
  for (int i = 0; i < 2000; ++i) ShowFunction("10.0.0.1", "line " + std::to_string(i));
  Show("10.0.0.1", std::string("nul\0byte", 8));
  SenderMemo* memo = TabContents[0].Memo;
  EXPECT_EQ(memo->document()->blockCount(), 2003);
  EXPECT_EQ(Lines(memo).at(0), "");
  EXPECT_EQ(Lines(memo).at(1), "after an empty first");

  // Appended while hidden; shown at its end once the tab is opened.
  form->PageControl1->setCurrentIndex(1);
  QCoreApplication::processEvents();
  QScrollBar* bar = memo->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  Show("10.0.0.1", "while visible");
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(memo->document()->lastBlock().text(), "while visible");
}

TEST_F(FormTest, HandOverPendingAtExitStillReachesTheWindow) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  for (int i = 0; i < 3; ++i) testing::SendDatagram("127.0.0.2", port, "late " + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // received, not yet handed over
  module.reset();  // stops the listener, carrying out what it had received
  ASSERT_TRUE(WaitFor([this] { return !form->HasPendingLines(); }));
  ASSERT_EQ(TabContents.size(), 1u);
  EXPECT_EQ(Lines(TabContents[0].Memo), (QStringList{"late 0", "late 1", "late 2"}));
}

TEST(QtMainThreadQueueTest, HandOversRunOnTheMainThreadInOrder) {
  QtMainThreadQueue queue;
  testing::ExpectHandOversRunOnTheMainThreadInOrder(
      queue, [&](const std::function<bool()>& done) { return WaitFor(done); });
}

}  // namespace
}  // namespace taldrum
