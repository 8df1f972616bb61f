// The Qt window, driven through Qt's own events, for the shared window tests and the benchmark.
#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTreeWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "core/platform.h"
#include "desktop/application.h"
#include "desktop/qt/main_form.h"
#include "desktop/qt/qt_desktop.h"
#include "desktop/window_driver.h"

namespace taldrum::testing {

namespace {

// The title the X server holds for a window, which is what the user sees; Qt's own idea of the
// title can differ from it. Qt's title where there is no X server.
std::string ScreenTitle(QWidget& window) {
  // The interface is null when Qt runs on another platform plugin than X11, and then Qt's own
  // title has to do.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return ToBytes(window.windowTitle());
  xcb_connection_t* connection = x11->connection();
  // Looks up an atom by name, creating it if the server has none, since the second argument is 0.
  // The reply is allocated by xcb and must be freed here; a failed request gives XCB_ATOM_NONE.
  auto atom = [connection](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return result;
  };
  // The length counts units of four bytes, so 4096 reads up to 16384 bytes of the title. A
  // property that is missing or of another type comes back with no bytes, which gives an empty
  // title.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()),
                       atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 4096),
      nullptr);
  std::string title;
  if (reply != nullptr) {
    title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<size_t>(xcb_get_property_value_length(reply)));
    free(reply);
  }
  // Goes through QString so that the title has the same encoding as the texts read from widgets.
  return ToBytes(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
}

Image ToImage(const QImage& source) {
  // In RGB32 a pixel reads as 0xFFRRGGBB, and the mask below takes off the top byte: red
  // 0xFFFF0000 is stored as 0xFF0000. Pixels are stored row by row, so in an image 10 wide the
  // pixel at x 3, y 2 has index 23.
  const QImage rgb = source.convertToFormat(QImage::Format_RGB32);
  Image image{rgb.width(), rgb.height(), {}};
  image.pixels.reserve(static_cast<size_t>(image.width * image.height));
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) image.pixels.push_back(rgb.pixel(x, y) & 0xFFFFFF);
  }
  return image;
}

Qt::Key QtKey(Key key) {
  switch (key) {
    case Key::kF: return Qt::Key_F;
    case Key::kF3: return Qt::Key_F3;
    case Key::kW: return Qt::Key_W;
    case Key::kA: return Qt::Key_A;
    case Key::kC: return Qt::Key_C;
    case Key::kEscape: return Qt::Key_Escape;
    // Key_Return is the main Enter key; Qt's Key_Enter is the one on the keypad.
    case Key::kEnter: return Qt::Key_Return;
    case Key::kUp: return Qt::Key_Up;
    case Key::kDown: return Qt::Key_Down;
    case Key::kPageUp: return Qt::Key_PageUp;
    case Key::kPageDown: return Qt::Key_PageDown;
    case Key::kHome: return Qt::Key_Home;
    case Key::kEnd: return Qt::Key_End;
    case Key::kOther: break;
  }
  return Qt::Key_unknown;
}

// Runs the application in this process and plays the user with synthetic events. Widgets are found
// by object name, so those names are part of what the tests rely on. Open must come before the
// calls that reach into the form. Most input methods pump the event loop before returning, so that
// what the input set off has been handled when the test looks.
class QtWindowDriver : public WindowDriver {
 public:
  QtWindowDriver() {
    // A modal message box runs an event loop of its own and holds up the code that opened it. The
    // timer still fires inside that loop, so the box can be recorded and closed from there.
    QObject::connect(&box_timer_, &QTimer::timeout, [this] { PollBoxes(); });
    box_timer_.start(20);
  }
  ~QtWindowDriver() override {
    Close();
    // Destroying a std::thread that is still joinable ends the process, so an action begun for a
    // box is waited for.
    if (on_box_thread_.joinable()) on_box_thread_.join();
  }

  std::string Platform() override { return "linux"; }

  void Open(const std::string& directory, bool receiver) override {
    boxes_.clear();
    application_.Start(desktop_, directory, receiver);
    (void)QTest::qWaitForWindowExposed(Form1());
    // Qt reports a focus widget only while a window of the application is active. Without this,
    // Target would send keys to the form instead of the focused control.
    Form1()->activateWindow();
    (void)QTest::qWaitForWindowActive(Form1());
  }

  void Close() override { application_.Stop(); }
  void StopReceiver() override { application_.StopReceiver(); }
  TDataModule_Main* Receiver() override { return application_.Receiver(); }
  TForm1* Form1() const { return desktop_.Form1(); }
  const MainFormLogic& Logic() override { return Form1()->Logic(); }
  SenderTabs& Tabs() override { return Form1()->Tabs(); }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of zero. Each round spends about 20 ms at most on events before the condition is
    // tested again.
    while (!done()) {
      if (timer.elapsed() > timeout.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  std::string Title() override { return ToBytes(Form1()->windowTitle()); }

  std::string Text(std::string_view name) override {
    QWidget* widget = Widget(name);
    if (auto* label = qobject_cast<QLabel*>(widget)) return ToBytes(label->text());
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return ToBytes(edit->text());
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return ToBytes(combo->currentText());
    if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) return ToBytes(memo->toPlainText());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return ToBytes(button->text());
    // A tab page has no text of its own, so its caption on the tab stands for it. indexOf gives -1
    // for a widget that is no page, and the result is then empty.
    const int page = Form1()->PageControl1->indexOf(widget);
    if (page >= 0) return ToBytes(Form1()->PageControl1->tabText(page));
    return "";
  }

  std::string CountsPanelText() override { return ToBytes(Form1()->StatusBar1->PanelText(1)); }
  int StatusPanel0Width() override { return Form1()->StatusBar1->PanelWidth(0); }
  TRect StatusPanelRect(int index) override { return Form1()->StatusBar1->PanelRect(index); }
  int StatusTextWidth(const std::string& text) override {
    return QFontMetrics(Form1()->StatusBar1->font()).horizontalAdvance(ToDisplay(text));
  }
  Image StatusTextSample(const std::string& text, int x, int y, int width, int height,
                         Rgb background) override {
    QImage sample(width, height, QImage::Format_RGB32);
    sample.fill(QColor::fromRgb(background));
    QPainter painter(&sample);
    painter.setFont(Form1()->StatusBar1->font());
    painter.setPen(Form1()->StatusBar1->palette().color(QPalette::ButtonText));
    // drawText takes the baseline, so the ascent is added to make y the top of the text.
    painter.drawText(x, y + painter.fontMetrics().ascent(), ToDisplay(text));
    painter.end();
    return ToImage(sample);
  }
  int ShownRows(std::string_view name) override {
    auto* memo = qobject_cast<QPlainTextEdit*>(Widget(name));
    int rows = 0;
    // Counts rows as laid out, not paragraphs: one paragraph wrapped into three rows and another
    // of one row give 4.
    for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
      rows += block.layout()->lineCount();
    }
    return rows;
  }

  Bounds Place(std::string_view name) override {
    // Relative to the widget's parent, so a control on a tab page is placed within that page and
    // not within the window.
    const QRect r = Widget(name)->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
  }

  Bounds ClientArea() override { return {0, 0, Form1()->width(), Form1()->height()}; }

  std::vector<std::string> LanguageChoices() override {
    std::vector<std::string> items;
    for (int i = 0; i < Form1()->ComboBox_Lang->count(); ++i) {
      items.push_back(ToBytes(Form1()->ComboBox_Lang->itemText(i)));
    }
    return items;
  }
  // The index is -1 while no entry is chosen.
  bool LanguageChosen() override { return Form1()->ComboBox_Lang->currentIndex() >= 0; }

  std::vector<std::string> TabCaptions() override {
    std::vector<std::string> captions;
    for (int i = 0; i < Form1()->PageControl1->count(); ++i) {
      captions.push_back(ToBytes(Form1()->PageControl1->tabText(i)));
    }
    return captions;
  }
  int ActivePage() override { return Form1()->PageControl1->currentIndex(); }
  std::string PageName(int page) override {
    return ToBytes(Form1()->PageControl1->widget(page)->objectName());
  }

  std::string Focused() override {
    // The named component that holds the focus, the focus itself may be a part of it (the tab
    // control's bar, the language box's text field).
    for (QWidget* widget = QApplication::focusWidget(); widget != nullptr;
         widget = widget->parentWidget()) {
      // Names that begin with qt_ are those Qt gives to inner parts of its widgets, such as the
      // bar of a tab widget, so the search goes on to the parent.
      if (!widget->objectName().isEmpty() && !widget->objectName().startsWith("qt_")) {
        return ToBytes(widget->objectName());
      }
    }
    return "";
  }

  bool Visible(std::string_view name) override { return Widget(name)->isVisible(); }

  std::vector<ShownBox> Boxes() override { return boxes_; }
  void WhileTheNextBoxIsOpen(std::function<void()> action) override {
    on_box_ = std::move(action);
  }

  std::vector<int64_t> LinesInView(int index) override {
    std::vector<int64_t> lines;
    SenderBox* box = Form1()->Box(index);
    for (const BoxLayout::Placed& placed : box->Layout().lines) {
      // Only lines wholly in view count. In a viewport 100 high, a line at 90 with a height of 15
      // ends at 105 and is left out, as is one whose top is at -5.
      if (placed.top >= 0 && placed.top + placed.height <= box->viewport()->height()) {
        lines.push_back(placed.line);
      }
    }
    return lines;
  }

  Image Grab() override { return ToImage(Form1()->grab().toImage()); }
  Image GrabControl(std::string_view name) override {
    return ToImage(Widget(name)->grab().toImage());
  }
  std::string Clipboard() override { return ToBytes(QGuiApplication::clipboard()->text()); }

  void ResizeClient(int width, int height) override {
    Form1()->resize(width, height);
    Pump();
  }

  void ClickTab(int page) override { ClickTabWith(page, Qt::LeftButton); }
  void MiddleClickTab(int page) override { ClickTabWith(page, Qt::MiddleButton); }
  void RightClickTab(int page) override { ClickTabWith(page, Qt::RightButton); }
  void MiddleClickBesideTabs() override {
    TPageControl* pages = Form1()->PageControl1;
    QTabBar* bar = pages->tabBar();
    // The click has to land in the empty strip right of the last tab. It is sent to the page
    // control and not to the bar, so the point is mapped to its coordinates; 200 pixels from the
    // centre clears the tab as long as it is less than 400 wide.
    const QPoint strip = bar->mapTo(pages, bar->tabRect(bar->count() - 1).center()) + QPoint(200, 0);
    QTest::mouseClick(pages, Qt::MiddleButton, {}, strip);
    Pump();
  }

  void ClickButton(std::string_view name) override {
    QTest::mouseClick(Widget(name), Qt::LeftButton);
    Pump();
  }

  void Focus(std::string_view name) override {
    Widget(name)->setFocus(Qt::MouseFocusReason);
    Pump();
  }

  void Press(Key key, bool ctrl, bool shift) override {
    Qt::KeyboardModifiers modifiers;
    if (ctrl) modifiers |= Qt::ControlModifier;
    if (shift) modifiers |= Qt::ShiftModifier;
    QTest::keyClick(Target(), QtKey(key), modifiers);
    Pump();
  }

  void PressTab(bool shift) override {
    if (shift) {
      // Qt delivers Shift+Tab as a key of its own, Backtab, so Key_Tab with Shift would not be the
      // same event.
      QTest::keyClick(Target(), Qt::Key_Backtab, Qt::ShiftModifier);
    } else {
      QTest::keyClick(Target(), Qt::Key_Tab);
    }
    Pump();
  }

  void Type(std::string_view text) override {
    // Latin-1 turns each byte into one character, so each byte is typed as one key.
    QTest::keyClicks(Target(), QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    Pump();
  }

  std::vector<std::string> Rows(std::string_view name) override {
    std::vector<std::string> rows;
    QWidget* widget = Widget(name);
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < combo->count(); ++i) rows.push_back(ToBytes(combo->itemText(i)));
    }
    if (auto* list = qobject_cast<QTreeWidget*>(widget)) {
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        std::string row;
        // The columns of a list row are joined with a bar, so the cells "a" and "b" read "a | b".
        // A widget that is neither a combo box nor a tree gives no rows.
        for (int column = 0; column < list->columnCount(); ++column) {
          if (column > 0) row += " | ";
          row += ToBytes(list->topLevelItem(i)->text(column));
        }
        rows.push_back(row);
      }
    }
    return rows;
  }

  int Progress(std::string_view name) override {
    return qobject_cast<QProgressBar*>(Widget(name))->value();
  }

  std::string ViewerSelection() override {
    QtSearchPage* page = Form1()->Search();
    if (page == nullptr || page->Viewer() == nullptr || !page->Viewer()->isVisible()) return "";
    // Qt separates the paragraphs of a selection with U+2029 and not with a newline, so a
    // selection over several lines contains that character.
    return ToBytes(page->Viewer()->textCursor().selectedText());
  }

  void ChooseRow(std::string_view name, int row) override {
    auto* combo = qobject_cast<QComboBox*>(Widget(name));
    combo->setCurrentIndex(row);
    Pump();
  }

  void DoubleClickRow(std::string_view name, int row) override {
    auto* list = qobject_cast<QTreeWidget*>(Widget(name));
    // The rectangle is in the viewport's coordinates, which is why the clicks go to the viewport
    // and not to the list.
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    // The press of a double click's first click selects the row that the second one opens.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    Pump();
  }

  void SetText(std::string_view name, const std::string& text) override {
    QWidget* widget = Widget(name);
    // setText emits textChanged when the text differs, so handlers connected to that signal run as
    // they do for typing.
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setText(ToDisplay(text));
    if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) memo->setPlainText(ToDisplay(text));
    Pump();
  }

  void Wheel(int index, int notches) override {
    QWidget* viewport = Form1()->Box(index)->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    // One notch is 120 units of angle, and positive is away from the user: -2 notches send -240,
    // which scrolls down.
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
    Pump();
  }

  void ClickLine(int index, int64_t line, bool shift) override {
    SenderBox* box = Form1()->Box(index);
    // The click lays the box out afresh, so the point is taken before it.
    std::optional<QPoint> at;
    for (const BoxLayout::Placed& placed : box->Layout().lines) {
      // Aims at the middle of the line's height: a top of 30 and a height of 16 give y 38. A line
      // that is not in the layout leaves the point unset, and then nothing is clicked.
      if (placed.line == line) at = QPoint(10, placed.top + placed.height / 2);
    }
    if (at) {
      QTest::mouseClick(box->viewport(), Qt::LeftButton,
                        shift ? Qt::ShiftModifier : Qt::NoModifier, *at);
    }
    Pump();
  }

  std::vector<std::string> ContextMenu(int index) override {
    std::vector<std::string> texts;
    WithContextMenu(index, [&](QMenu& menu) {
      for (QAction* action : menu.actions()) {
        texts.push_back(ToBytes(action->text()) + (action->isEnabled() ? "" : " (disabled)"));
      }
      // The box is still inside the menu's exec, so without this the call would not return.
      menu.close();
    });
    return texts;
  }

  void ChooseFromContextMenu(int index, int entry) override {
    WithContextMenu(index, [&](QMenu& menu) {
      // The entry highlighted, and Enter, as from the keyboard.
      menu.setActiveAction(menu.actions().at(entry));
      // Return triggers the highlighted entry and closes the menu, which lets exec and then
      // WithContextMenu return.
      QTest::keyClick(&menu, Qt::Key_Return);
    });
  }

 private:
  QWidget* Widget(std::string_view name) const {
    QWidget* widget = Form1()->findChild<QWidget*>(
        QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    // A misspelt or absent name stops the test here with that name, so callers need not test for
    // null.
    if (widget == nullptr) throw std::runtime_error("no widget " + std::string(name));
    return widget;
  }

  QWidget* Target() const {
    QWidget* focus = QApplication::focusWidget();
    // With no focus widget the key goes to the form itself.
    return focus != nullptr ? focus : Form1();
  }

  void ClickTabWith(int page, Qt::MouseButton button) {
    QTabBar* bar = Form1()->PageControl1->tabBar();
    QTest::mouseClick(bar, button, {}, bar->tabRect(page).center());
    Pump();
  }

  // Opens record `index`'s context menu as the menu key would and runs `use` on it while it is
  // open; `use` must close it or choose from it.
  void WithContextMenu(int index, const std::function<void(QMenu&)>& use) {
    SenderBox* box = Form1()->Box(index);
    // The timer goes on ticking while the menu is open, and this keeps `use` from running a second
    // time.
    bool used = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr || used) return;
      used = true;
      use(*menu);
    });
    // Started before the event is sent, because sendEvent returns only once the menu's own loop
    // has ended. The lambda refers to locals of this function, which is sound because the timer
    // ends with them.
    poll.start(20);
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(10, 10),
                            box->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(box, &event);
    Pump();
  }

  // Handles each open message box over one or more ticks. With an action waiting, the first tick
  // starts it and leaves the box open; later ticks return until it has finished, and then the box
  // is recorded and closed. Without an action the box is closed on the first tick that sees it.
  void PollBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      // An action runs on its thread while the box's loop goes on; the box closes after it.
      if (on_box_) {
        // Cleared before the thread starts, as otherwise a true left by an earlier action would
        // let the box close too soon.
        on_box_done_ = false;
        // The exchange empties on_box_, so the next tick does not start the action again and later
        // boxes close without one.
        on_box_thread_ = std::thread([this, action = std::exchange(on_box_, nullptr)] {
          action();
          on_box_done_ = true;
        });
        return;
      }
      if (on_box_thread_.joinable()) {
        if (!on_box_done_) return;
        // The flag is the last thing the thread sets, so this join hardly waits and does not hold
        // up the window.
        on_box_thread_.join();
      }
      const std::string icon = box->icon() == QMessageBox::Critical      ? "error"
                               : box->icon() == QMessageBox::Information ? "information"
                                                                         : "other";
      boxes_.push_back({icon, ScreenTitle(*box), ToBytes(box->text())});
      // Ends the box's loop as if OK had been pressed, and the code that opened it goes on.
      box->done(QMessageBox::Ok);
    }
  }

  std::function<void()> on_box_;
  std::thread on_box_thread_;
  // Written by the action's thread and read by the timer on the window's thread, hence atomic.
  std::atomic<bool> on_box_done_{false};

  QTimer box_timer_;
  std::vector<ShownBox> boxes_;
  // Must stay before desktop_, which is constructed from it and is destroyed first.
  DesktopApplication application_;
  QtDesktop desktop_{application_};
};

}  // namespace

std::unique_ptr<WindowDriver> MakeWindowDriver() { return std::make_unique<QtWindowDriver>(); }

// The cast is unchecked, so the driver must be one from MakeWindowDriver, and its form must exist,
// which takes an Open first.
TForm1& FormOf(WindowDriver& driver) { return *static_cast<QtWindowDriver&>(driver).Form1(); }

}  // namespace taldrum::testing
