#include "desktop/qt/sender_box.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include "desktop/form_description.h"
#include "desktop/qt/qt_controls.h"

namespace taldrum {

namespace {

// The length of the character at the start of `text`, as Qt decodes the system's 8-bit text on
// Linux, as UTF-8: a well-formed sequence is one character, any other byte one of its own
// (shown as U+FFFD).
size_t CharLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 1;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if (byte(i) < (i == 1 ? low : 0x80) || byte(i) > (i == 1 ? high : 0xBF)) return 1;
  }
  return length;
}

bool KeyDown(SenderTabs& tabs, const QKeyEvent& event, KeyPlace place) {
  const Qt::KeyboardModifiers mods = event.modifiers();
  return tabs.KeyDown(KeyOf(event.key()), mods & Qt::ControlModifier, mods & Qt::ShiftModifier,
                      place);
}

}  // namespace

// QtBoxCanvas -----------------------------------------------------------------------------------

size_t QtBoxCanvas::Fit(std::string_view text, int width) {
  if (text.empty()) return 0;
  // Where each character ends, found only as far as the search reaches: a row's cost grows with
  // the row, not with the rest of its line.
  std::vector<size_t> ends;
  auto end_of = [&](size_t chars) {  // the bytes of the first `chars` characters
    while (ends.size() < chars && (ends.empty() ? 0 : ends.back()) < text.size()) {
      const size_t at = ends.empty() ? 0 : ends.back();
      ends.push_back(at + CharLength(text.substr(at)));
    }
    return chars == 0 ? 0 : ends[std::min(chars, ends.size()) - 1];
  };
  auto fits = [&](size_t chars) { return Width(text.substr(0, end_of(chars))) <= width; };
  // Doubling until a prefix is too wide, then halving the gap.
  size_t good = 0;
  size_t bad = 0;
  for (size_t chars = 32;; chars *= 2) {
    if (!fits(chars)) {
      bad = chars;
      break;
    }
    if (end_of(chars) == text.size()) return text.size();
    good = chars;
  }
  while (bad - good > 1) {
    const size_t middle = good + (bad - good) / 2;
    (fits(middle) ? good : bad) = middle;
  }
  return end_of(std::max<size_t>(good, 1));
}

int QtBoxCanvas::Width(std::string_view text) {
  return metrics_.horizontalAdvance(ToDisplay(std::string(text)));
}

void QtBoxCanvas::Fill(int left, int top, int width, int height, BoxColour colour) {
  painter_->fillRect(QRect(left, top, width, height), Colour(colour));
}

void QtBoxCanvas::Draw(int x, int y, std::string_view text, BoxColour fore, BoxColour back) {
  const QString shown = ToDisplay(std::string(text));
  const QRect area(x, y, metrics_.horizontalAdvance(shown), metrics_.lineSpacing());
  painter_->fillRect(area, Colour(back));
  painter_->setPen(Colour(fore));
  // Tabs to their stops, as Width measured them.
  painter_->drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs | Qt::TextDontClip,
                     shown);
}

QColor QtBoxCanvas::Colour(BoxColour colour) const {
  switch (colour) {
    case BoxColour::kWindow: return palette_.color(QPalette::Base);
    case BoxColour::kText: return palette_.color(QPalette::Text);
    case BoxColour::kHighlight: return palette_.color(QPalette::Highlight);
    case BoxColour::kHighlightText: return palette_.color(QPalette::HighlightedText);
    case BoxColour::kMatch: return QColor(255, 255, 0);
    case BoxColour::kMatchText: return QColor(Qt::black);
  }
  return {};
}

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, QWidget* parent)
    : QAbstractScrollArea(parent), tabs_(tabs), index_(index) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
}

void SenderBox::Refresh() {
  LayOut();
  viewport()->update();
}

void SenderBox::LayOut() {
  const TTabContentItem& item = tabs_.Record(index_);
  QtBoxCanvas canvas(font(), palette());
  const BoxLayout& layout =
      geometry_.LayOut(item.Lines, item.View, viewport()->width(), viewport()->height(),
                       QFontMetrics(font()).lineSpacing(), BoxRows(canvas));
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
  QtBoxCanvas canvas(font(), palette(), &painter);
  const TTabContentItem& item = tabs_.Record(index_);
  PaintBox(canvas, item.Lines, item.View, geometry_, viewport()->width(), viewport()->height());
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
