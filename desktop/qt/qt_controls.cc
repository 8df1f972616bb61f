/*
 * Adapts Qt widgets to the shared, toolkit-neutral code. Text crosses the border in ToDisplay()
 * and ToBytes(), which turn byte strings into Qt text and back. MakeControl() creates a widget
 * from its table entry and names it; LayOutDescribedPage() later finds it by that name to place
 * it. The page control and status bar report to their owner through optional callbacks, while
 * QtPanelCanvas and QtComponent let shared code draw a panel and translate captions without
 * knowing Qt.
 */
#include "desktop/qt/qt_controls.h"

#include <xcb/xcb.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QProgressBar>
#include <QTreeWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTextDocument>
#include <cstdlib>
#include <cstring>

namespace taldrum {

// Decoding can lose information: bytes that are invalid in the character set become replacement
// characters. The length is passed along, so a zero byte does not end the text.
QString ToDisplay(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Returns `original` when it would be shown as exactly this text, since encoding cannot undo a
// lossy decode. In UTF-8 a lone byte FF is shown as U+FFFD, which would encode to the three bytes
// EF BF BD; the comparison gives back the FF.
std::string ToBytes(const QString& shown, const std::string& original) {
  if (!original.empty() && ToDisplay(original) == shown) return original;
  const QByteArray bytes = shown.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Modifiers are not part of the result; callers pass them separately. Return and the keypad's
// Enter count as one key.
Key KeyOf(int qt_key) {
  switch (qt_key) {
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

std::vector<std::string> TypedLines(const QPlainTextEdit& memo,
                                    const std::vector<std::string>& filled) {
  std::vector<std::string> lines;
  // toRawText() keeps non-breaking spaces, which toPlainText() would turn into ordinary ones, and
  // the comparison with the filled lines would then fail.
  QString text = memo.document()->toRawText();
  // Splitting an empty text would yield one empty line; a cleared memo has to give an empty list.
  if (text.isEmpty()) return lines;
  // Shift+Enter leaves a line separator inside a paragraph; it ends a line here like any other
  // break.
  text.replace(QChar::LineSeparator, QChar::ParagraphSeparator);
  for (const QString& line : text.split(QChar::ParagraphSeparator)) {
    std::string bytes = ToBytes(line);
    // Compares with every filled line, not just the one at the same position, so lines keep their
    // bytes after others are inserted or removed above them. Of several that look alike, the first
    // one's bytes are used.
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

void ClearScreenTitle(QWidget& window) {
  // Null when Qt does not run on X11; there is no such property to clear then.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  // winId() creates the native window if there is none yet, so this works on a box that has not
  // been shown.
  const auto window_id = static_cast<xcb_window_t>(window.winId());
  for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
    // The 0 asks the server to create the atom if it is missing. The reply is allocated by xcb and
    // has to be freed here; a null one means the request failed, and that property is skipped.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(property)), property),
        nullptr);
    if (atom == nullptr) continue;
    // Replaces the property with zero elements of 8 bits, which leaves it present but empty.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, atom->atom, XCB_ATOM_STRING,
                        8, 0, "");
    std::free(atom);
  }
  // xcb buffers requests; without the flush the change could wait until something else is sent.
  xcb_flush(connection);
}

// TPageControl ----------------------------------------------------------------------------------

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent) {
  // The tab bar is a child widget with mouse events of its own, which the page control sees only
  // through a filter.
  tabBar()->installEventFilter(this);
}

// `point` is in the page control's coordinates; the result is -1 where there is no tab.
int TPageControl::IndexOfTabAt(QPoint point) const {
  return tabBar()->tabAt(tabBar()->mapFrom(this, point));
}

// Reports releases of buttons other than the left one and consumes them, so that they cannot also
// travel up to mouseReleaseEvent() and be reported twice. Left releases go on to the tab bar,
// which needs them for its own work.
bool TPageControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabBar() && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
      if (OnMouseUp) {
        OnMouseUp(mouse->button(), IndexOfTabAt(tabBar()->mapTo(this, mouse->position().toPoint())));
      }
      return true;
    }
  }
  return QTabWidget::eventFilter(watched, event);
}

void TPageControl::mouseReleaseEvent(QMouseEvent* event) {
  QTabWidget::mouseReleaseEvent(event);
  if (OnMouseUp) OnMouseUp(event->button(), IndexOfTabAt(event->position().toPoint()));
}

// TStatusBar ------------------------------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {}

// With a bar of 400 x 19 and panel 0 set to 100, panel 0 is {1, 2, 97, 18} and panel 1 is {101, 2,
// 397, 18}.
TRect TStatusBar::PanelRect(int index) const {
  const int left = index == 0 ? 0 : panel0_width_;
  const int right = index == 0 ? panel0_width_ : width();
  // Inside a one-pixel bevel, with two pixels between the panels.
  return TRect{left + 1, 2, right - 3, height() - 1};
}

// Only panel 0 has a width of its own; panel 1 takes the rest of the bar. An unchanged width
// causes no repaint.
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

// Dark lines at the top and left and light ones at the bottom and right make each panel look
// sunken. Panel 1's text is drawn here, panel 0 by OnDrawPanel0 if it is set.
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
    // Keeps the clip, pen and font set for one panel, also by the callback, from reaching the
    // next.
    painter.save();
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.setFont(font());
    if (panel == 1) {
      painter.setClipRect(ToQRect(inner));
      // drawText() takes the baseline, so the ascent is added: with Top 2 and an ascent of 11 it
      // is 14.
      painter.drawText(inner.Left + 2, inner.Top + 1 + painter.fontMetrics().ascent(), text1_);
    } else if (OnDrawPanel0) {
      OnDrawPanel0(painter, inner);
    }
    painter.restore();
  }
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (OnResize) OnResize();
}

// Controls --------------------------------------------------------------------------------------

QWidget* MakeControl(const ControlDescription& d, QWidget* parent) {
  const QString caption = ToQString(d.caption);
  QWidget* widget = nullptr;
  switch (d.kind) {
    case ControlKind::kPageControl:
      widget = MakeOwned<TPageControl>(parent);
      break;
    case ControlKind::kStatusBar:
      widget = MakeOwned<TStatusBar>(parent);
      break;
    case ControlKind::kTabSheet:
      // Made without a parent because addTab() takes ownership. The cast is unchecked, so a tab
      // sheet's parent must be a page control.
      widget = MakeOwned<QWidget>();
      static_cast<QTabWidget*>(parent)->addTab(widget, caption);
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
      // Otherwise Enter in the edit field would add the typed text to the list.
      combo->setInsertPolicy(QComboBox::NoInsert);
      widget = combo;
      break;
    }
    case ControlKind::kMemo: {
      auto* memo = MakeOwned<QPlainTextEdit>(parent);
      memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      // A bar that is always there keeps the wrapping width the same however many lines there are.
      memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      // Tab moves on to the next control instead of typing a tab character.
      memo->setTabChangesFocus(true);
      widget = memo;
      break;
    }
    case ControlKind::kButton:
      widget = MakeOwned<QPushButton>(caption, parent);
      break;
    case ControlKind::kSenderBox:
      // Callers have to expect null for this kind; BuildControls() leaves it out of its map.
      return nullptr;  // made with each sender's page
    case ControlKind::kDropDownList:
      widget = MakeOwned<QComboBox>(parent);
      break;
    case ControlKind::kCheckBox:
      widget = MakeOwned<QCheckBox>(caption, parent);
      break;
    case ControlKind::kProgressBar: {
      auto* bar = MakeOwned<QProgressBar>(parent);
      bar->setRange(0, 100);
      bar->setTextVisible(false);
      widget = bar;
      break;
    }
    case ControlKind::kListView: {
      auto* list = MakeOwned<QTreeWidget>(parent);
      list->setRootIsDecorated(false);
      // Spares Qt from measuring each row, and holds only while all rows are equally high.
      list->setUniformRowHeights(true);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->header()->setStretchLastSection(true);
      widget = list;
      break;
    }
  }
  widget->setObjectName(ToQString(d.name));
  // A label takes just its position from the table and its size from its text. A tab sheet gets no
  // geometry, as the tab widget sizes its pages.
  if (d.kind == ControlKind::kLabel) {
    widget->move(d.bounds.left, d.bounds.top);
    widget->adjustSize();
  } else if (d.kind != ControlKind::kTabSheet) {
    widget->setGeometry(ToQRect(d.bounds));
  }
  return widget;
}

void LayOutDescribedPage(QWidget& page, const std::vector<ControlDescription>& controls,
                         std::string_view name) {
  LayOutPage(controls, name, page.width(), page.height(),
             [&page](const ControlDescription& d, const Bounds& placed) {
               // The lookup is by object name, so each control that the layout reports must exist
               // below `page` under its described name. Labels are only moved, which keeps the
               // size that fits their current caption.
               QWidget* control = page.findChild<QWidget*>(ToQString(d.name));
               if (d.kind == ControlKind::kLabel) {
                 control->move(placed.left, placed.top);
               } else {
                 control->setGeometry(ToQRect(placed));
               }
             });
}

// Canvas and components -------------------------------------------------------------------------

int QtPanelCanvas::TextWidth(const std::string& text) {
  // Measures the decoded text, the same that TextRect() draws, so the two agree.
  return painter_.fontMetrics().horizontalAdvance(ToDisplay(text));
}

void QtPanelCanvas::SetBrushColor(TColor color) {
  // Red is in the lowest byte and blue in the third: 0xC08040 gives red 64, green 128, blue 192.
  brush_ = QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

void QtPanelCanvas::FillRect(const TRect& rect) { painter_.fillRect(ToQRect(rect), brush_); }

// Fills the whole of `clip` with the last brush colour, even where the text does not reach, then
// draws. `y` is the top of the text and is turned into a baseline with the ascent.
void QtPanelCanvas::TextRect(const TRect& clip, int x, int y, const std::string& text) {
  painter_.save();
  const QRect box = ToQRect(clip);
  painter_.setClipRect(box);
  painter_.fillRect(box, brush_);
  painter_.drawText(x, y + painter_.fontMetrics().ascent(), ToDisplay(text));
  painter_.restore();
}

std::string QtComponent::Name() const { return ToBytes(widget_->objectName()); }

ComponentKind QtComponent::Kind() const {
  if (qobject_cast<QGroupBox*>(widget_)) return ComponentKind::kGroupBox;
  if (qobject_cast<QLabel*>(widget_)) return ComponentKind::kLabel;
  if (qobject_cast<QPushButton*>(widget_)) return ComponentKind::kButton;
  // A tab sheet has no class of its own; what marks it is being one of the pages, and indexOf() is
  // -1 for other widgets.
  if (pages_->indexOf(widget_) >= 0) return ComponentKind::kTabSheet;
  if (qobject_cast<QCheckBox*>(widget_)) return ComponentKind::kCheckBox;
  return ComponentKind::kOther;
}

// Empty for a widget without a caption; an edit field's content does not count as one.
std::string QtComponent::Caption() const {
  if (auto* box = qobject_cast<QGroupBox*>(widget_)) return ToBytes(box->title());
  if (auto* label = qobject_cast<QLabel*>(widget_)) return ToBytes(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(widget_)) return ToBytes(button->text());
  const int page = pages_->indexOf(widget_);
  return page >= 0 ? ToBytes(pages_->tabText(page)) : std::string();
}

// Tests the same classes in the same order as Caption(), so both concern the same text. A widget
// without a caption is left unchanged.
void QtComponent::SetCaption(const std::string& caption) {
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

}  // namespace taldrum
