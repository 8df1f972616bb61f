#include "desktop/qt/main_form.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

namespace taldrum {

TForm1* Form1 = nullptr;

namespace {

const QString kTitle = QString::fromLatin1(kFormTitle.data(), kFormTitle.size());
constexpr int kTextMargin = 2;  // between a sender box's edge and its text
const QColor kMatchBackground(255, 255, 0);

// Widgets belong to their Qt parent, which deletes them; this hands a new one over to it.
template <typename Widget, typename... Args>
Widget* MakeOwned(Args&&... args) {
  return std::make_unique<Widget>(std::forward<Args>(args)...).release();
}

QColor ToQColor(TColor color) {
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

QRect ToQRect(const TRect& rect) {
  return QRect(rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top);
}

QRect ToQRect(const Bounds& b) { return QRect(b.left, b.top, b.width, b.height); }

QString ToQString(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A line as a sender's box shows it: the message's own line ends break it.
QString BoxText(std::string_view bytes) {
  QString text = ToDisplay(std::string(bytes));
  text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  text.replace(QChar('\r'), QChar::LineSeparator);
  text.replace(QChar('\n'), QChar::LineSeparator);
  return text;
}

// The lines of a box as the user typed them: its paragraphs, not its wrapped display lines. A
// line break typed as Shift+Enter is a line break all the same.
std::vector<std::string> TypedLines(const QPlainTextEdit& memo,
                                    const std::vector<std::string>& filled) {
  std::vector<std::string> lines;
  QString text = memo.document()->toRawText();
  if (text.isEmpty()) return lines;
  text.replace(QChar::LineSeparator, QChar::ParagraphSeparator);
  for (const QString& line : text.split(QChar::ParagraphSeparator)) {
    std::string bytes = ToBytes(line);
    for (const std::string& original : filled) {
      if (ToDisplay(original) == line) {
        bytes = original;
        break;
      }
    }
    lines.push_back(std::move(bytes));
  }
  return lines;
}

Key KeyOf(int key) {
  switch (key) {
    case Qt::Key_F: return Key::kF;
    case Qt::Key_F3: return Key::kF3;
    case Qt::Key_W: return Key::kW;
    case Qt::Key_A: return Key::kA;
    case Qt::Key_C: return Key::kC;
    case Qt::Key_Escape: return Key::kEscape;
    case Qt::Key_Return:
    case Qt::Key_Enter: return Key::kEnter;
    case Qt::Key_Up: return Key::kUp;
    case Qt::Key_Down: return Key::kDown;
    case Qt::Key_PageUp: return Key::kPageUp;
    case Qt::Key_PageDown: return Key::kPageDown;
    case Qt::Key_Home: return Key::kHome;
    case Qt::Key_End: return Key::kEnd;
    default: return Key::kOther;
  }
}

bool KeyDown(SenderTabs& tabs, const QKeyEvent& event, KeyPlace place) {
  const Qt::KeyboardModifiers mods = event.modifiers();
  return tabs.KeyDown(KeyOf(event.key()), mods & Qt::ControlModifier, mods & Qt::ShiftModifier,
                      place);
}

class QtPanelCanvas : public PanelCanvas {
 public:
  QtPanelCanvas(QPainter& painter, QColor brush) : painter_(painter), brush_(brush) {}
  int TextWidth(const std::string& text) override {
    return painter_.fontMetrics().horizontalAdvance(ToDisplay(text));
  }
  void SetBrushColor(TColor color) override { brush_ = ToQColor(color); }
  void FillRect(const TRect& rect) override { painter_.fillRect(ToQRect(rect), brush_); }
  void TextRect(const TRect& clip, int x, int y, const std::string& text) override {
    painter_.save();
    const QRect box = ToQRect(clip);
    painter_.setClipRect(box);
    painter_.fillRect(box, brush_);
    painter_.drawText(x, y + painter_.fontMetrics().ascent(), ToDisplay(text));
    painter_.restore();
  }

 private:
  QPainter& painter_;
  QColor brush_;
};

// A component of the window as the translation sees it.
class QtComponent : public TranslatableComponent {
 public:
  QtComponent(QWidget* widget, QTabWidget* pages) : widget_(widget), pages_(pages) {}
  std::string Name() const override { return ToBytes(widget_->objectName()); }
  ComponentKind Kind() const override {
    if (qobject_cast<QGroupBox*>(widget_)) return ComponentKind::kGroupBox;
    if (qobject_cast<QLabel*>(widget_)) return ComponentKind::kLabel;
    if (qobject_cast<QPushButton*>(widget_)) return ComponentKind::kButton;
    if (pages_->indexOf(widget_) >= 0) return ComponentKind::kTabSheet;
    if (qobject_cast<QCheckBox*>(widget_)) return ComponentKind::kCheckBox;
    return ComponentKind::kOther;
  }
  std::string Caption() const override {
    if (auto* box = qobject_cast<QGroupBox*>(widget_)) return ToBytes(box->title());
    if (auto* label = qobject_cast<QLabel*>(widget_)) return ToBytes(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget_)) return ToBytes(button->text());
    const int page = pages_->indexOf(widget_);
    return page >= 0 ? ToBytes(pages_->tabText(page)) : std::string();
  }
  void SetCaption(const std::string& caption) override {
    const QString text = ToDisplay(caption);
    if (auto* box = qobject_cast<QGroupBox*>(widget_)) {
      box->setTitle(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget_)) {
      label->setText(text);
      label->adjustSize();  // labels size themselves to their text and keep their place
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget_)) {
      button->setText(text);
    } else if (const int page = pages_->indexOf(widget_); page >= 0) {
      pages_->setTabText(page, text);
    }
  }

 private:
  QWidget* widget_;
  QTabWidget* pages_;
};

// Qt titles a window whose title is empty with the application's name, on the screen (the X
// server's properties) though not in windowTitle(). An empty title the language file asks for
// stays empty: the window is made now and its X title emptied, which showing it keeps.
void ClearScreenTitle(QWidget& window) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const auto window_id = static_cast<xcb_window_t>(window.winId());
  for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(property)), property),
        nullptr);
    if (atom == nullptr) continue;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, atom->atom, XCB_ATOM_STRING,
                        8, 0, "");
    std::free(atom);
  }
  xcb_flush(connection);
}

}  // namespace

QString ToDisplay(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToBytes(const QString& shown, const std::string& original) {
  if (!original.empty() && ToDisplay(original) == shown) return original;
  const QByteArray bytes = shown.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void ShowExceptionBox(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, kTitle, ToDisplay(ErrorBoxText(message)), QMessageBox::Ok,
                  Form1 && Form1->isVisible() ? Form1 : nullptr);
  box.exec();
}

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, QWidget* parent)
    : QAbstractScrollArea(parent), tabs_(tabs), index_(index) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  viewport()->setCursor(Qt::IBeamCursor);
}

void SenderBox::Refresh() {
  LayOut();
  viewport()->update();
}

int SenderBox::LineHeight(int64_t line) {
  const auto cached = heights_.find(line);
  if (cached != heights_.end()) return cached->second;
  QTextLayout layout(BoxText(tabs_.Record(index_).Lines.Line(line)), font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int rows = 0;
  for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
    row.setLineWidth(heights_width_);
    ++rows;
  }
  layout.endLayout();
  const int height = std::max(1, rows) * QFontMetrics(font()).lineSpacing();
  heights_[line] = height;
  return height;
}

void SenderBox::LayOut() {
  const TTabContentItem& item = tabs_.Record(index_);
  const TabLines& lines = item.Lines;
  const int width = std::max(1, viewport()->width() - 2 * kTextMargin);
  if (width != heights_width_) {
    heights_.clear();
    heights_width_ = width;
  }
  heights_.erase(heights_.begin(), heights_.lower_bound(lines.First()));
  layout_ = LayOutBox(lines, item.View.BottomLine(lines), item.View.Following(),
                      viewport()->height(),
                      [this](int64_t line) { return LineHeight(line); });
  tabs_.BoxShown(index_, layout_.top_line, layout_.min_bottom);

  updating_bar_ = true;
  QScrollBar* bar = verticalScrollBar();
  if (lines.empty() || layout_.lines.empty()) {
    bar->setRange(0, 0);
  } else {
    const int64_t first = lines.First();
    const int max = static_cast<int>(lines.End() - 1 - first);
    const int min = std::min(max, static_cast<int>(layout_.min_bottom - first));
    const int64_t bottom = std::clamp(item.View.BottomLine(lines), layout_.min_bottom,
                                      lines.End() - 1);
    bar->setRange(min, max);
    bar->setPageStep(static_cast<int>(std::max<int64_t>(1, bottom - layout_.top_line + 1)));
    bar->setValue(static_cast<int>(bottom - first));
  }
  updating_bar_ = false;
}

int64_t SenderBox::LineAt(int y) const {
  for (const BoxLayout::Placed& placed : layout_.lines) {
    if (y < placed.top + placed.height) return placed.line;
  }
  return layout_.lines.empty() ? -1 : layout_.lines.back().line;
}

void SenderBox::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const TTabContentItem& item = tabs_.Record(index_);
  const TabLines& lines = item.Lines;
  const auto selection = item.View.Selection(lines);
  const FindMatch match = item.View.Match(lines);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (const BoxLayout::Placed& placed : layout_.lines) {
    if (placed.line < lines.First() || placed.line >= lines.End()) continue;
    const std::string& bytes = lines.Line(placed.line);
    const bool selected =
        selection && placed.line >= selection->first && placed.line <= selection->second;
    QTextLayout layout(BoxText(bytes), font());
    layout.setTextOption(option);
    if (match.line == placed.line) {
      QTextLayout::FormatRange range;
      range.start = static_cast<int>(BoxText(std::string_view(bytes).substr(0, match.offset)).size());
      range.length =
          static_cast<int>(BoxText(std::string_view(bytes).substr(match.offset, match.length)).size());
      range.format.setBackground(kMatchBackground);
      range.format.setForeground(Qt::black);
      layout.setFormats({range});
    }
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
      row.setLineWidth(heights_width_);
      row.setPosition(QPointF(0, y));
      y += QFontMetrics(font()).lineSpacing();
    }
    layout.endLayout();
    if (selected) {
      painter.fillRect(QRect(0, placed.top, viewport()->width(), placed.height),
                       palette().color(QPalette::Highlight));
      painter.setPen(palette().color(QPalette::HighlightedText));
    } else {
      painter.setPen(palette().color(QPalette::Text));
    }
    layout.draw(&painter, QPointF(kTextMargin, placed.top));
  }
}

void SenderBox::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  LayOut();
}

void SenderBox::scrollContentsBy(int, int) {
  if (updating_bar_) return;
  const TabLines& lines = tabs_.Record(index_).Lines;
  tabs_.ScrollBox(index_, lines.First() + verticalScrollBar()->value());
}

void SenderBox::keyPressEvent(QKeyEvent* event) {
  if (KeyDown(tabs_, *event, KeyPlace::kSenderBox)) return;
  event->ignore();  // the window's keys go on to the window
}

void SenderBox::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton) return;
  const int64_t line = LineAt(event->position().toPoint().y());
  if (line >= 0) tabs_.SelectLines(index_, line, event->modifiers() & Qt::ShiftModifier);
}

void SenderBox::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const int64_t line = LineAt(event->position().toPoint().y());
  if (line >= 0) tabs_.SelectLines(index_, line, true);
}

void SenderBox::wheelEvent(QWheelEvent* event) {
  const int notches = event->angleDelta().y() / 120;
  if (notches != 0) tabs_.ScrollBoxBy(index_, -3 * notches);
}

void SenderBox::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  for (const MenuEntry& entry : tabs_.ContextMenu(index_)) {
    QAction* action = menu.addAction(ToDisplay(entry.text));
    action->setEnabled(entry.enabled);
    const TabCommand command = entry.command;
    connect(action, &QAction::triggered, this, [this, command] { tabs_.Run(command, index_); });
  }
  menu.exec(event->globalPos());
}

// TPageControl ----------------------------------------------------------------------------------

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent) {
  tabBar()->installEventFilter(this);
}

int TPageControl::IndexOfTabAt(int x, int y) const {
  return tabBar()->tabAt(tabBar()->mapFrom(this, QPoint(x, y)));
}

bool TPageControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabBar() && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
      const QPoint point = tabBar()->mapTo(this, mouse->position().toPoint());
      if (OnMouseUp) OnMouseUp(mouse->button(), point.x(), point.y());
      return true;
    }
  }
  return QTabWidget::eventFilter(watched, event);
}

void TPageControl::mouseReleaseEvent(QMouseEvent* event) {
  QTabWidget::mouseReleaseEvent(event);
  const QPoint point = event->position().toPoint();
  if (OnMouseUp) OnMouseUp(event->button(), point.x(), point.y());
}

// TStatusBar ------------------------------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {}

TRect TStatusBar::PanelRect(int index) const {
  const int left = index == 0 ? 0 : panel0_width_;
  const int right = index == 0 ? panel0_width_ : width();
  // Inside a one-pixel bevel, with two pixels between the panels.
  return TRect{left + 1, 2, right - 3, height() - 1};
}

void TStatusBar::SetPanelWidth(int index, int width) {
  if (index != 0 || width == panel0_width_) return;
  panel0_width_ = width;
  update();
}

void TStatusBar::SetPanelText(int index, const QString& text) {
  if (index != 1 || text == text1_) return;
  text1_ = text;
  update();
}

void TStatusBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Button));
  for (int panel = 0; panel < 2; ++panel) {
    const TRect inner = PanelRect(panel);
    const QRect bevel = ToQRect(inner).adjusted(-1, -1, 1, 1);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(bevel.topLeft(), bevel.topRight());
    painter.drawLine(bevel.topLeft(), bevel.bottomLeft());
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(bevel.bottomLeft(), bevel.bottomRight());
    painter.drawLine(bevel.topRight(), bevel.bottomRight());
    painter.save();
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.setFont(font());
    if (panel == 1) {
      painter.setClipRect(ToQRect(inner));
      painter.drawText(inner.Left + 2, inner.Top + 1 + painter.fontMetrics().ascent(), text1_);
    } else if (OnDrawPanel) {
      OnDrawPanel(*this, painter, panel, inner);
    }
    painter.restore();
  }
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (OnResize) OnResize();
}

// TForm1 ----------------------------------------------------------------------------------------

struct TForm1::SenderPage {
  QWidget* page = nullptr;
  SenderBox* box = nullptr;
  QLineEdit* find = nullptr;
  QLabel* result = nullptr;
};

TForm1::TForm1(std::string directory, QWidget* parent)
    : QWidget(parent),
      logic_(std::move(directory)),
      tabs_(*this, [this](std::string_view key, std::string_view default_value) {
        return logic_.GetLang(key, default_value);
      }) {
  setObjectName("Form1");
  setWindowTitle(kTitle);
  QFont font(ToQString(kFormFont));
  font.setPixelSize(kFormFontPixels);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kFormClientWidth, kFormClientHeight);
  // The client area of the smallest frame: the outer size less a frame Qt does not draw.
  setMinimumSize(kFormClientWidth, kFormClientHeight);
  BuildControls();
  StatusBar1Resize();
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::BuildControls() {
  std::map<std::string_view, QWidget*> made{{"", this}};
  for (const ControlDescription& d : MainFormControls()) {
    QWidget* parent = made.at(d.parent);
    const QString caption = ToQString(d.caption);
    QWidget* widget = nullptr;
    switch (d.kind) {
      case ControlKind::kPageControl: {
        auto* pages = MakeOwned<TPageControl>(parent);
        pages->OnMouseUp = [this](Qt::MouseButton button, int x, int y) {
          Guarded([&] { PageControl1MouseUp(button, x, y); });
        };
        connect(pages, &QTabWidget::currentChanged, this, [this] { ShowFileNameNow(); });
        widget = pages;
        break;
      }
      case ControlKind::kStatusBar: {
        auto* bar = MakeOwned<TStatusBar>(parent);
        bar->OnDrawPanel = [this](TStatusBar& b, QPainter& painter, int panel, const TRect& r) {
          StatusBar1DrawPanel(b, painter, panel, r);
        };
        bar->OnResize = [this] { StatusBar1Resize(); };
        widget = bar;
        break;
      }
      case ControlKind::kTabSheet:
        widget = MakeOwned<QWidget>();
        static_cast<QTabWidget*>(parent)->addTab(widget, caption);
        widget->installEventFilter(this);  // its resizes place its controls
        break;
      case ControlKind::kLabel:
        widget = MakeOwned<QLabel>(caption, parent);
        break;
      case ControlKind::kEdit:
        widget = MakeOwned<QLineEdit>(parent);
        break;
      case ControlKind::kComboBox: {
        auto* combo = MakeOwned<QComboBox>(parent);
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        widget = combo;
        break;
      }
      case ControlKind::kMemo: {
        auto* memo = MakeOwned<QPlainTextEdit>(parent);
        memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        memo->setTabChangesFocus(true);
        widget = memo;
        break;
      }
      case ControlKind::kButton:
        widget = MakeOwned<QPushButton>(caption, parent);
        break;
      case ControlKind::kSenderBox:
        continue;  // made with each sender's page
    }
    widget->setObjectName(ToQString(d.name));
    if (d.kind == ControlKind::kLabel) {
      widget->move(d.bounds.left, d.bounds.top);
      widget->adjustSize();
    } else if (d.kind != ControlKind::kTabSheet) {
      widget->setGeometry(ToQRect(d.bounds));
    }
    made[d.name] = widget;
  }
  auto find = [this](const char* name) {
    return findChild<QWidget*>(QString::fromLatin1(name));
  };
  PageControl1 = static_cast<TPageControl*>(find("PageControl1"));
  TabSheet_Settings = find("TabSheet_Settings");
  Label_Port = static_cast<QLabel*>(find("Label_Port"));
  Label_Buffer = static_cast<QLabel*>(find("Label_Buffer"));
  Label_FileNameFormat = static_cast<QLabel*>(find("Label_FileNameFormat"));
  Label_Lang = static_cast<QLabel*>(find("Label_Lang"));
  Label_FileNameNow = static_cast<QLabel*>(find("Label_FileNameNow"));
  Edit_Port = static_cast<QLineEdit*>(find("Edit_Port"));
  Edit_Buffer = static_cast<QLineEdit*>(find("Edit_Buffer"));
  Edit_FileNameFormat = static_cast<QLineEdit*>(find("Edit_FileNameFormat"));
  ComboBox_Lang = static_cast<QComboBox*>(find("ComboBox_Lang"));
  Label_OnlySubstrings = static_cast<QLabel*>(find("Label_OnlySubstrings"));
  Label_IgnoreSubstrings = static_cast<QLabel*>(find("Label_IgnoreSubstrings"));
  Memo_OnlySubstrings = static_cast<QPlainTextEdit*>(find("Memo_OnlySubstrings"));
  Memo_IgnoreSubstrings = static_cast<QPlainTextEdit*>(find("Memo_IgnoreSubstrings"));
  Button_SaveSettings = static_cast<QPushButton*>(find("Button_SaveSettings"));
  StatusBar1 = static_cast<TStatusBar*>(find("StatusBar1"));

  connect(Button_SaveSettings, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button_SaveSettingsClick(); }); });
  connect(Edit_FileNameFormat, &QLineEdit::textChanged, this, [this] { ShowFileNameNow(); });
  // The file name of a pattern that names seconds moves on while the page is shown.
  auto* clock = MakeOwned<QTimer>(this);
  connect(clock, &QTimer::timeout, this, [this] { ShowFileNameNow(); });
  clock->start(1000);

  const std::vector<std::string_view> order = FormTabOrder();
  for (size_t i = 1; i < order.size(); ++i) {
    setTabOrder(made.at(order[i - 1]), made.at(order[i]));
  }
}

void TForm1::FormCreate() {
  Form1 = this;
  tabs_.InstallHook();
}

void TForm1::FormDestroy() { logic_.FormDestroy(); }

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (const QScreen* where = screen()) {
    move(where->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  Guarded([this] { FormShow(); });
}

void TForm1::FormShow() {
  logic_.FormShow(*this);
  ShowFileNameNow();
}

void TForm1::ShowFileNameNow() {
  if (!shown_ || PageControl1->currentIndex() != 0) return;
  Label_FileNameNow->setText(
      ToDisplay(logic_.FileNameNowText(ToBytes(Edit_FileNameFormat->text(),
                                               filled_.file_name_format))));
  Label_FileNameNow->adjustSize();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  for (const char* name : {"PageControl1", "StatusBar1"}) {
    findChild<QWidget*>(name)->setGeometry(ToQRect(PlaceControl(FormControl(name), width(), height())));
  }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  if (!KeyDown(tabs_, *event, KeyPlace::kElsewhere)) QWidget::keyPressEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (auto* page = qobject_cast<QWidget*>(watched); page && page->parentWidget() != nullptr &&
                                                        PageControl1->indexOf(page) >= 0) {
      LayOutPage(page);
    }
  } else if (event->type() == QEvent::KeyPress) {
    // Enter and Escape in a find box.
    for (const auto& [index, sender] : sender_pages_) {
      if (watched == sender->find &&
          KeyDown(tabs_, *static_cast<QKeyEvent*>(event), KeyPlace::kFindBox)) {
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::LayOutPage(QWidget* page) {
  const int width = page->width();
  const int height = page->height();
  if (page == TabSheet_Settings) {
    for (const ControlDescription& d : MainFormControls()) {
      if (d.parent != "TabSheet_Settings") continue;
      QWidget* control = findChild<QWidget*>(ToQString(d.name));
      const Bounds placed = PlaceControl(d, width, height);
      if (d.kind == ControlKind::kLabel) {
        control->move(placed.left, placed.top);
      } else {
        control->setGeometry(ToQRect(placed));
      }
    }
    return;
  }
  for (const auto& [index, sender] : sender_pages_) {
    if (sender->page != page) continue;
    const SenderPageLayout layout =
        PlaceSenderPage(width, height, tabs_.Record(index).FindVisible);
    sender->box->setGeometry(ToQRect(layout.box));
    sender->find->setGeometry(ToQRect(layout.find));
    sender->result->move(layout.find_result.left, layout.find_result.top);
  }
}

void TForm1::StatusBar1DrawPanel(TStatusBar&, QPainter& painter, int panel, const TRect& rect) {
  if (panel != 0) return;
  const TReceiverStatus none;
  const TReceiverStatus& status = receiver_status_ ? *receiver_status_ : none;
  QtPanelCanvas canvas(painter, StatusBar1->palette().color(QPalette::Button));
  DrawPanelText(canvas, rect, 1, 1, logic_.StatusText(status), taLeftJustify,
                StatusPanelColor(status));
}

void TForm1::StatusBar1Resize() {
  StatusBar1->SetPanelWidth(0, StatusPanelWidth(StatusBar1->width()));
}

void TForm1::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowExceptionBox(error.what());
  }
}

// Settings page -----------------------------------------------------------------------------

void TForm1::ShowSettingsPage(const SettingsPageValues& values) {
  filled_ = values;
  Edit_Port->setText(ToDisplay(values.port));
  Edit_Buffer->setText(ToDisplay(values.buffer));
  Edit_FileNameFormat->setText(ToDisplay(values.file_name_format));
  for (const std::string& name : values.lang_list) ComboBox_Lang->addItem(ToDisplay(name));
  ComboBox_Lang->setCurrentIndex(-1);  // the list offers choices; none is selected
  ComboBox_Lang->setEditText(ToDisplay(values.lang));
  auto fill = [](QPlainTextEdit* memo, const std::vector<std::string>& lines) {
    QStringList shown;
    for (const std::string& line : lines) shown.append(ToDisplay(line));
    memo->setPlainText(shown.join(QChar('\n')));
  };
  fill(Memo_OnlySubstrings, values.only_substrings);
  fill(Memo_IgnoreSubstrings, values.ignore_substrings);
}

SettingsPageValues TForm1::TypedSettings() const {
  SettingsPageValues typed;
  typed.port = ToBytes(Edit_Port->text(), filled_.port);
  typed.buffer = ToBytes(Edit_Buffer->text(), filled_.buffer);
  typed.file_name_format = ToBytes(Edit_FileNameFormat->text(), filled_.file_name_format);
  typed.lang = ToBytes(ComboBox_Lang->currentText(), filled_.lang);
  typed.only_substrings = TypedLines(*Memo_OnlySubstrings, filled_.only_substrings);
  typed.ignore_substrings = TypedLines(*Memo_IgnoreSubstrings, filled_.ignore_substrings);
  return typed;
}

void TForm1::Button_SaveSettingsClick() {
  const DoneBox done = logic_.SaveSettings(TypedSettings());
  QMessageBox box(QMessageBox::Information, ToDisplay(done.title), ToDisplay(done.text),
                  QMessageBox::Ok, this);
  if (done.title.empty()) ClearScreenTitle(box);
  box.exec();
}

std::vector<TranslatableComponent*> TForm1::Components() {
  components_.clear();
  std::vector<TranslatableComponent*> list;
  for (QWidget* widget : findChildren<QWidget*>()) {
    if (widget->objectName().isEmpty()) continue;
    components_.push_back(std::make_unique<QtComponent>(widget, PageControl1));
    list.push_back(components_.back().get());
  }
  return list;
}

// Sender tabs -------------------------------------------------------------------------------

SenderBox* TForm1::Box(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second->box;
}

QLineEdit* TForm1::FindBox(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second->find;
}

QLabel* TForm1::FindResult(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second->result;
}

void TForm1::PageControl1MouseUp(Qt::MouseButton button, int x, int y) {
  tabs_.PageControlMouseUp(button == Qt::MiddleButton, PageControl1->IndexOfTabAt(x, y));
}

void TForm1::AddSenderPage(int index) {
  auto sender = std::make_unique<SenderPage>();
  auto page = std::make_unique<QWidget>();
  page->setObjectName(ToQString(SenderPageName(index)));
  sender->box = MakeOwned<SenderBox>(tabs_, index, page.get());
  sender->box->setObjectName(ToQString(SenderBoxName(index)));
  sender->find = MakeOwned<QLineEdit>(page.get());
  sender->find->setObjectName(ToQString(FindBoxName(index)));
  sender->find->hide();
  sender->find->installEventFilter(this);
  connect(sender->find, &QLineEdit::textChanged, this, [this, index](const QString& text) {
    tabs_.FindTermChanged(index, ToBytes(text));
  });
  sender->result = MakeOwned<QLabel>(page.get());
  sender->result->setObjectName(ToQString(FindResultName(index)));
  sender->result->hide();
  page->installEventFilter(this);
  sender->page = page.get();
  sender_pages_[index] = std::move(sender);
  PageControl1->addTab(page.release(), ToDisplay(tabs_.Record(index).Host));
}

void TForm1::RemoveSenderPage(int index, int page) {
  const auto found = sender_pages_.find(index);
  if (found == sender_pages_.end()) return;
  PageControl1->removeTab(page);
  // With its box, once the event that closes it is over: a key or a menu of that very box.
  QWidget* gone = found->second->page;
  gone->hide();
  gone->deleteLater();
  sender_pages_.erase(found);
}

int TForm1::PageCount() const { return PageControl1->count(); }

int TForm1::ActivePage() const { return PageControl1->currentIndex(); }

void TForm1::SetActivePage(int page) { PageControl1->setCurrentIndex(page); }

void TForm1::RefreshSenderBox(int index) {
  if (SenderBox* box = Box(index)) box->Refresh();
}

void TForm1::ShowFindBar(int index, bool visible) {
  const auto found = sender_pages_.find(index);
  if (found == sender_pages_.end()) return;
  SenderPage& sender = *found->second;
  sender.find->setVisible(visible);
  sender.result->setVisible(visible);
  if (!visible) sender.result->clear();
  LayOutPage(sender.page);
  if (visible) {
    sender.find->setFocus(Qt::ShortcutFocusReason);
    sender.find->selectAll();
  }
}

void TForm1::SetFindResult(int index, const std::string& text) {
  if (QLabel* result = FindResult(index)) {
    result->setText(ToDisplay(text));
    result->adjustSize();
  }
}

void TForm1::FocusSenderBox(int index) {
  if (SenderBox* box = Box(index)) box->setFocus(Qt::OtherFocusReason);
}

void TForm1::CopyToClipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(ToDisplay(text));
}

void TForm1::ShowCounts(const std::string& text) { StatusBar1->SetPanelText(1, ToDisplay(text)); }

void TForm1::ScheduleFlush(std::chrono::milliseconds delay) {
  QTimer::singleShot(static_cast<int>(delay.count()), this, [this] { tabs_.Flush(); });
}

}  // namespace taldrum
