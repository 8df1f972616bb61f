#include "desktop/qt/sender_box.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include "desktop/form_description.h"
#include "desktop/qt/qt_controls.h"

namespace taldrum {

namespace {

const QColor kMatchBackground(255, 255, 0);

// A line as a sender's box shows it: the message's own line ends break it.
QString BoxText(std::string_view bytes) {
  QString text = ToDisplay(std::string(bytes));
  text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  text.replace(QChar('\r'), QChar::LineSeparator);
  text.replace(QChar('\n'), QChar::LineSeparator);
  return text;
}

// Lays out `layout`'s rows at `width`; returns their count.
int WrapRows(QTextLayout& layout, int width, int row_height) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int rows = 0;
  for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
    row.setLineWidth(width);
    row.setPosition(QPointF(0, rows * row_height));
    ++rows;
  }
  layout.endLayout();
  return std::max(1, rows);
}

bool KeyDown(SenderTabs& tabs, const QKeyEvent& event, KeyPlace place) {
  const Qt::KeyboardModifiers mods = event.modifiers();
  return tabs.KeyDown(KeyOf(event.key()), mods & Qt::ControlModifier, mods & Qt::ShiftModifier,
                      place);
}

}  // namespace

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, QWidget* parent)
    : QAbstractScrollArea(parent), tabs_(tabs), index_(index) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
}

void SenderBox::Refresh() {
  LayOut();
  viewport()->update();
}

void SenderBox::LayOut() {
  const TTabContentItem& item = tabs_.Record(index_);
  const BoxLayout& layout = geometry_.LayOut(
      item.Lines, item.View, viewport()->width(), viewport()->height(),
      QFontMetrics(font()).lineSpacing(), [this](const std::string& line, int width) {
        QTextLayout text(BoxText(line), font());
        return WrapRows(text, width, 0);
      });
  tabs_.BoxShown(index_, layout.top_line, layout.min_bottom);

  const BoxScrollRange range = geometry_.ScrollRange(item.Lines, item.View);
  updating_bar_ = true;
  QScrollBar* bar = verticalScrollBar();
  if (range.empty) {
    bar->setRange(0, 0);
  } else {
    bar->setRange(std::min(range.max, range.min), range.max);
    bar->setPageStep(range.page);
    bar->setValue(range.position);
  }
  updating_bar_ = false;
}

void SenderBox::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const TTabContentItem& item = tabs_.Record(index_);
  const TabLines& lines = item.Lines;
  const auto selection = item.View.Selection(lines);
  const FindMatch match = item.View.Match(lines);
  const int row_height = QFontMetrics(font()).lineSpacing();
  for (const BoxLayout::Placed& placed : geometry_.Layout().lines) {
    if (placed.line < lines.First() || placed.line >= lines.End()) continue;
    const std::string_view bytes = lines.Line(placed.line);
    QTextLayout layout(BoxText(bytes), font());
    if (match.line == placed.line) {
      QTextLayout::FormatRange range;
      range.start = static_cast<int>(BoxText(bytes.substr(0, match.offset)).size());
      range.length = static_cast<int>(BoxText(bytes.substr(match.offset, match.length)).size());
      range.format.setBackground(kMatchBackground);
      range.format.setForeground(Qt::black);
      layout.setFormats({range});
    }
    WrapRows(layout, geometry_.TextWidth(), row_height);
    if (selection && placed.line >= selection->first && placed.line <= selection->second) {
      painter.fillRect(QRect(0, placed.top, viewport()->width(), placed.height),
                       palette().color(QPalette::Highlight));
      painter.setPen(palette().color(QPalette::HighlightedText));
    } else {
      painter.setPen(palette().color(QPalette::Text));
    }
    layout.draw(&painter, QPointF(kBoxTextMargin, placed.top));
  }
}

void SenderBox::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  LayOut();
}

void SenderBox::scrollContentsBy(int, int) {
  if (updating_bar_) return;
  tabs_.ScrollBox(index_, tabs_.Record(index_).Lines.First() + verticalScrollBar()->value());
}

void SenderBox::keyPressEvent(QKeyEvent* event) {
  if (!KeyDown(tabs_, *event, KeyPlace::kSenderBox)) event->ignore();  // on to the window
}

void SenderBox::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton) return;
  const int64_t line = geometry_.LineAt(event->position().toPoint().y());
  if (line >= 0) tabs_.SelectLines(index_, line, event->modifiers() & Qt::ShiftModifier);
}

void SenderBox::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const int64_t line = geometry_.LineAt(event->position().toPoint().y());
  if (line >= 0) tabs_.SelectLines(index_, line, true);
}

void SenderBox::wheelEvent(QWheelEvent* event) {
  const int64_t lines = WheelScrollLines(event->angleDelta().y());
  if (lines != 0) tabs_.ScrollBoxBy(index_, lines);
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

// SenderPage ------------------------------------------------------------------------------------

SenderPage::SenderPage(SenderTabs& tabs, int index) : tabs_(tabs), index_(index) {
  setObjectName(ToQString(SenderPageName(index)));
  box_ = MakeOwned<SenderBox>(tabs, index, this);
  box_->setObjectName(ToQString(SenderBoxName(index)));
  find_ = MakeOwned<QLineEdit>(this);
  find_->setObjectName(ToQString(FindBoxName(index)));
  find_->hide();
  find_->installEventFilter(this);
  connect(find_, &QLineEdit::textChanged, this,
          [this](const QString& text) { tabs_.FindTermChanged(index_, ToBytes(text)); });
  result_ = MakeOwned<QLabel>(this);
  result_->setObjectName(ToQString(FindResultName(index)));
  result_->hide();
}

void SenderPage::ShowFindBar(bool visible) {
  find_->setVisible(visible);
  result_->setVisible(visible);
  if (!visible) result_->clear();
  LayOut();
  if (visible) {
    find_->setFocus(Qt::ShortcutFocusReason);
    find_->selectAll();
  }
}

void SenderPage::SetResult(const std::string& text) {
  result_->setText(ToDisplay(text));
  result_->adjustSize();
}

void SenderPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOut();
}

bool SenderPage::eventFilter(QObject* watched, QEvent* event) {
  // Enter and Escape in the find box.
  if (watched == find_ && event->type() == QEvent::KeyPress &&
      KeyDown(tabs_, *static_cast<QKeyEvent*>(event), KeyPlace::kFindBox)) {
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void SenderPage::LayOut() {
  const SenderPageLayout layout = PlaceSenderPage(width(), height(), find_->isVisibleTo(this));
  box_->setGeometry(ToQRect(layout.box));
  find_->setGeometry(ToQRect(layout.find));
  result_->move(layout.find_result.left, layout.find_result.top);
}

}  // namespace taldrum
