#include "desktop/qt/main_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace taldrum {

TTabContents<QWidget, SenderMemo> TabContents;
TForm1* Form1 = nullptr;

namespace {

const char kTitle[] = "Taldrum Application";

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

// One message is one line: its own line ends show as breaks inside that line.
QString MessageLine(const std::string& text) {
  QString line = ToDisplay(text);
  line.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  line.replace(QChar('\r'), QChar::LineSeparator);
  line.replace(QChar('\n'), QChar::LineSeparator);
  return line;
}

// The lines of a box as the user typed them: its paragraphs, not its wrapped display lines.
std::vector<std::string> TypedLines(const QPlainTextEdit& memo,
                                    const std::vector<std::string>& filled) {
  std::vector<std::string> lines;
  const QString text = memo.document()->toRawText();
  if (text.isEmpty()) return lines;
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

}  // namespace

QString ToDisplay(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToBytes(const QString& shown, const std::string& original) {
  if (!original.empty() && ToDisplay(original) == shown) return original;
  const QByteArray bytes = shown.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void ShowInTab(std::string_view host, std::string_view text) {
  if (Form1) Form1->AppendToTab(std::string(host), std::string(text));
}

void ShowExceptionBox(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, kTitle, ToDisplay(ErrorBoxText(message)), QMessageBox::Ok,
                  Form1 && Form1->isVisible() ? Form1 : nullptr);
  box.exec();
}

// SenderMemo ------------------------------------------------------------------------------------

SenderMemo::SenderMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setUndoRedoEnabled(false);  // a read-only box has nothing to undo; the history would only grow
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void SenderMemo::AppendLines(const QStringList& lines) {
  if (lines.isEmpty()) return;
  QString text = lines.join(QChar('\n'));
  if (lines_ > 0) text.prepend(QChar('\n'));
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  lines_ += lines.size();
  if (isVisible()) {
    ScrollToEnd();
  } else {
    scroll_when_shown_ = true;
  }
}

void SenderMemo::showEvent(QShowEvent* event) {
  QPlainTextEdit::showEvent(event);
  if (scroll_when_shown_) ScrollToEnd();
}

void SenderMemo::ScrollToEnd() {
  scroll_when_shown_ = false;
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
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
    if (OnDrawPanel) {
      painter.save();
      painter.setPen(palette().color(QPalette::ButtonText));
      painter.setFont(font());
      OnDrawPanel(*this, painter, panel, inner);
      painter.restore();
    }
  }
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (OnResize) OnResize();
}

// TForm1 ----------------------------------------------------------------------------------------

TForm1::TForm1(std::string directory, QWidget* parent)
    : QWidget(parent), logic_(std::move(directory)) {
  setObjectName("Form1");
  setWindowTitle(kTitle);
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(552, 323);
  setMinimumSize(552, 323);  // the client area of the smallest frame, 560 x 350 outside

  PageControl1 = MakeOwned<TPageControl>(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(5, 5, 542, 294);
  PageControl1->OnMouseUp = [this](Qt::MouseButton button, int x, int y) {
    Guarded([&] { PageControl1MouseUp(button, x, y); });
  };

  TabSheet_Settings = MakeOwned<QWidget>();
  TabSheet_Settings->setObjectName("TabSheet_Settings");
  PageControl1->addTab(TabSheet_Settings, "Settings");
  TabSheet_Settings->installEventFilter(this);

  auto label = [this](const char* name, int left, int top, const char* text) {
    QLabel* control = MakeOwned<QLabel>(text, TabSheet_Settings);
    control->setObjectName(name);
    control->move(left, top);
    control->adjustSize();
    return control;
  };
  auto edit = [this](const char* name, int left) {
    QLineEdit* control = MakeOwned<QLineEdit>(TabSheet_Settings);
    control->setObjectName(name);
    control->setGeometry(left, 32, 121, 21);
    return control;
  };
  auto memo = [this](const char* name, int left) {
    QPlainTextEdit* control = MakeOwned<QPlainTextEdit>(TabSheet_Settings);
    control->setObjectName(name);
    control->setGeometry(left, 78, 248, 143);
    control->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    control->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    control->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    control->setTabChangesFocus(true);
    return control;
  };
  Label_Port = label("Label_Port", 16, 13, "Listen port (UDP)");
  Label_Buffer = label("Label_Buffer", 143, 13, "Buffer (bytes)");
  Label_FileNameFormat = label("Label_FileNameFormat", 270, 13, "File name format");
  Label_Lang = label("Label_Lang", 397, 13, "Language");
  Edit_Port = edit("Edit_Port", 16);
  Edit_Buffer = edit("Edit_Buffer", 143);
  Edit_FileNameFormat = edit("Edit_FileNameFormat", 270);
  ComboBox_Lang = MakeOwned<QComboBox>(TabSheet_Settings);
  ComboBox_Lang->setObjectName("ComboBox_Lang");
  ComboBox_Lang->setGeometry(397, 32, 121, 21);
  ComboBox_Lang->setEditable(true);
  ComboBox_Lang->setInsertPolicy(QComboBox::NoInsert);
  Label_OnlySubstrings =
      label("Label_OnlySubstrings", 16, 59, "Process only with substrings below");
  Label_IgnoreSubstrings =
      label("Label_IgnoreSubstrings", 270, 59, "Ignore messages with substrings below");
  Memo_OnlySubstrings = memo("Memo_OnlySubstrings", 16);
  Memo_IgnoreSubstrings = memo("Memo_IgnoreSubstrings", 270);
  Button_SaveSettings = MakeOwned<QPushButton>("Save", TabSheet_Settings);
  Button_SaveSettings->setObjectName("Button_SaveSettings");
  Button_SaveSettings->setGeometry(16, 227, 75, 25);
  connect(Button_SaveSettings, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button_SaveSettingsClick(); }); });

  // The port box, although leftmost, comes third.
  setTabOrder(PageControl1, Edit_Buffer);
  setTabOrder(Edit_Buffer, Edit_FileNameFormat);
  setTabOrder(Edit_FileNameFormat, Edit_Port);
  setTabOrder(Edit_Port, ComboBox_Lang);
  setTabOrder(ComboBox_Lang, Memo_OnlySubstrings);
  setTabOrder(Memo_OnlySubstrings, Memo_IgnoreSubstrings);
  setTabOrder(Memo_IgnoreSubstrings, Button_SaveSettings);

  StatusBar1 = MakeOwned<TStatusBar>(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setGeometry(0, 304, 552, 19);
  StatusBar1->OnDrawPanel = [this](TStatusBar& bar, QPainter& painter, int panel,
                                   const TRect& rect) {
    StatusBar1DrawPanel(bar, painter, panel, rect);
  };
  StatusBar1->OnResize = [this] { StatusBar1Resize(); };
  StatusBar1Resize();

  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate() {
  Form1 = this;
  ShowFunction = ShowInTab;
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

void TForm1::FormShow() { logic_.FormShow(*this); }

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PageControl1->setGeometry(5, 5, width() - 10, height() - 19 - 10);
  StatusBar1->setGeometry(0, height() - 19, width(), 19);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TabSheet_Settings && event->type() == QEvent::Resize) LayOutSettingsPage();
  return QWidget::eventFilter(watched, event);
}

void TForm1::LayOutSettingsPage() {
  // The two boxes keep their bottom edge 45 pixels above the page's, the button 14 pixels.
  const int height = TabSheet_Settings->height();
  Memo_OnlySubstrings->resize(Memo_OnlySubstrings->width(), std::max(0, height - 45 - 78));
  Memo_IgnoreSubstrings->resize(Memo_IgnoreSubstrings->width(), std::max(0, height - 45 - 78));
  Button_SaveSettings->move(Button_SaveSettings->x(), height - 14 - 25);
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

int TForm1::GetTabIndex(const std::string& host) {
  return taldrum::GetTabIndex(TabContents, host, [this](int index, const std::string& name) {
    auto page = std::make_unique<QWidget>();
    page->setObjectName(QStringLiteral("_TabSheet%1").arg(index));
    auto* layout = MakeOwned<QVBoxLayout>(page.get());
    layout->setContentsMargins(5, 5, 5, 5);
    SenderMemo* memo = MakeOwned<SenderMemo>(page.get());
    memo->setObjectName(QStringLiteral("_Memo%1").arg(index));
    layout->addWidget(memo);
    TTabContentItemQt item;
    item.TabSheet = page.get();
    item.Memo = memo;
    PageControl1->addTab(page.release(), ToDisplay(name));
    return item;
  });
}

void TForm1::AppendToTab(const std::string& host, const std::string& text) {
  const int index = GetTabIndex(host);
  const auto wait = pending_.Add(index, MessageLine(text));
  if (!wait) return;
  QTimer::singleShot(static_cast<int>(wait->count()), this, [this] { FlushPendingLines(); });
}

void TForm1::FlushPendingLines() {
  for (const auto& [index, lines] : pending_.Take()) {
    const TTabContentItemQt& item = TabContents[index];
    if (!item.Closed) item.Memo->AppendLines(QStringList(lines.begin(), lines.end()));
  }
}

void TForm1::PageControl1MouseUp(Qt::MouseButton button, int x, int y) {
  if (button != Qt::MiddleButton) return;
  const int k = PageControl1->IndexOfTabAt(x, y);
  const TabCloseAction action =
      MiddleClickAction(TabContents, k, PageControl1->count(), PageControl1->currentIndex(),
                        k >= 0 ? PageControl1->widget(k) : nullptr);
  if (action.record < 0) return;
  TTabContentItemQt& item = TabContents[action.record];
  item.Closed = true;
  pending_.Drop(action.record);
  if (action.new_active_page >= 0) PageControl1->setCurrentIndex(action.new_active_page);
  PageControl1->removeTab(k);
  std::unique_ptr<QWidget> page(item.TabSheet);  // goes with its box and all its lines
}

}  // namespace taldrum
