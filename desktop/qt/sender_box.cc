/*
 * Paints one sender's record and turns the user's input on it into calls on SenderTabs, which
 * holds the record. The box keeps no lines of its own: each layout and paint asks the tabs for the
 * record again, and the geometry kept from the last layout serves painting and finding the line
 * under the mouse. Scrolling, selecting and keys go to the tabs. A canvas built on the font does
 * the measuring, and with a painter also the drawing. The page places the box and find bar
 * together and sends the find bar's text and keys to the same tabs.
 */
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

// The bytes of the first character of `text` (not empty) as the decoder makes them out: a byte
// that starts no character it can decode is one of its own (shown as U+FFFD).
size_t CharLength(std::string_view text) {
  if (static_cast<unsigned char>(text[0]) < 0x80) return 1;
  // Decodes up to four bytes, encodes the first character again and compares it with the start of
  // the text. In a UTF-8 locale C3 A9 comes back as the same two bytes, so the length is 2; a lone
  // FF becomes U+FFFD, which encodes as EF BF BD, does not match and counts as 1. A surrogate pair
  // is two QChars but one character, so both are taken.
  const QString head = ToDisplay(std::string(text.substr(0, 4)));
  const QByteArray first = head.left(head.at(0).isHighSurrogate() ? 2 : 1).toLocal8Bit();
  const bool decoded = text.starts_with(std::string_view(first.constData(), first.size()));
  return decoded ? static_cast<size_t>(first.size()) : 1;
}

class QtBoxCanvas : public BoxCanvas {
 public:
  QtBoxCanvas(const QFont& font, const QPalette& palette, QPainter* painter)
      : metrics_(font), char_metrics_(font), palette_(palette), painter_(painter) {}

  size_t Fit(std::string_view text, int width) override {
    // The characters' own widths, summed, tell where the row ends to within a character; the
    // row measured whole (kerned and rounded, as drawn) settles it. So a row costs its own
    // length, however long its line.
    std::vector<size_t> ends{0};  // where the first n characters end
    // Runs until the sum passes the width, so the last end may lie one character too far. With
    // characters 6 wide and a width of 20 it stops at 24 with four characters; the loop below then
    // measures the whole row and drops the fourth. That loop keeps the first character even if it
    // is too wide, so that a caller moving on by the result makes progress. Empty text gives 0.
    for (qreal sum = 0; sum <= width && ends.back() < text.size();) {
      const size_t at = ends.back();
      ends.push_back(at + CharLength(text.substr(at)));
      sum += ends.back() - at == 1 ? char_metrics_.horizontalAdvance(QLatin1Char(text[at]))
                                   : Width(text.substr(at, ends.back() - at));
    }
    while (ends.size() > 2 && Width(text.substr(0, ends.back())) > width) ends.pop_back();
    return ends.back();
  }
  int Width(std::string_view text) override {
    return metrics_.horizontalAdvance(ToDisplay(std::string(text)));
  }
  void Fill(int left, int top, int width, int height, BoxColour colour) override {
    painter_->fillRect(QRect(left, top, width, height), Colour(colour));
  }
  void Draw(int x, int y, std::string_view text, BoxColour fore, BoxColour back) override {
    const QString shown = ToDisplay(std::string(text));
    const QRect area(x, y, metrics_.horizontalAdvance(shown), metrics_.lineSpacing());
    painter_->fillRect(area, Colour(back));
    painter_->setPen(Colour(fore));
    // Tabs to their stops, as Width measured them.
    painter_->drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs | Qt::TextDontClip,
                       shown);
  }

 private:
  QColor Colour(BoxColour colour) const {
    // Indexed by the value of BoxColour, so the order here must follow its enumerators.
    const QColor colours[] = {palette_.color(QPalette::Base), palette_.color(QPalette::Text),
                              palette_.color(QPalette::Highlight),
                              palette_.color(QPalette::HighlightedText), QColor(255, 255, 0),
                              QColor(Qt::black)};
    return colours[static_cast<int>(colour)];
  }

  QFontMetrics metrics_;
  QFontMetricsF char_metrics_;  // a character's own width, unrounded, for sums
  const QPalette& palette_;
  QPainter* painter_;
};

// Returns whether the tabs took the key; on false the callers let the event go on its usual way.
bool KeyDown(SenderTabs& tabs, const QKeyEvent& event, KeyPlace place) {
  const Qt::KeyboardModifiers mods = event.modifiers();
  return tabs.KeyDown(KeyOf(event.key()), mods & Qt::ControlModifier, mods & Qt::ShiftModifier,
                      place);
}

}  // namespace

std::unique_ptr<BoxCanvas> MakeBoxCanvas(const QFont& font, const QPalette& palette,
                                         QPainter* painter) {
  return std::make_unique<QtBoxCanvas>(font, palette, painter);
}

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, QWidget* parent)
    : QAbstractScrollArea(parent), tabs_(tabs), index_(index) {
  // An ever-present bar keeps the viewport's width the same whatever the scroll range, so setting
  // the range in LayOut cannot change the width it has just laid out for.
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
  // Layout only measures, so there is no painter; Fill and Draw must not be called on this canvas.
  QtBoxCanvas canvas(font(), palette(), nullptr);
  const BoxLayout& layout =
      geometry_.LayOut(item.Lines, item.View, viewport()->width(), viewport()->height(),
                       QFontMetrics(font()).lineSpacing(), BoxRows(canvas));
  tabs_.BoxShown(index_, layout.top_line, layout.min_bottom);

  const BoxScrollRange range = geometry_.ScrollRange(item.Lines, item.View);
  // setRange and setValue can call scrollContentsBy before they return. The flag keeps that from
  // being sent to the tabs as if the user had scrolled.
  updating_bar_ = true;
  QScrollBar* bar = verticalScrollBar();
  if (range.empty) {
    bar->setRange(0, 0);
  } else {
    // The lower end is held down to the upper one, because QScrollBar would otherwise keep the
    // minimum: 5 to 3 becomes 3 to 3, not 5 to 5.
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
  // Any button moves the focus here, but only the left one goes on to select.
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton) return;
  const int64_t line = geometry_.LineAt(event->position().toPoint().y());
  if (line >= 0) tabs_.SelectLines(index_, line, event->modifiers() & Qt::ShiftModifier);
}

void SenderBox::mouseMoveEvent(QMouseEvent* event) {
  // A move event has no button of its own, so the held buttons are tested. Dragging extends the
  // selection as a click with Shift does, and a negative line is ignored.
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
    // The lambda runs from exec, after the loop has ended, so it holds its own copy of the command
    // and not a reference to the entry.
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
  // Comes after the visibility is set, because LayOut reads it to share out the space between box
  // and bar.
  LayOut();
  if (visible) {
    find_->setFocus(Qt::ShortcutFocusReason);
    find_->selectAll();
  }
}

void SenderPage::SetResult(const std::string& text) {
  result_->setText(ToDisplay(text));
  // LayOut only moves the label, so its size has to follow the text here.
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
    // A key the tabs took stops here; the others reach the line edit as ordinary typing.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void SenderPage::LayOut() {
  // isVisibleTo asks whether the find box would show if the page did, so the layout is also right
  // while the page itself is hidden behind another tab.
  const SenderPageLayout layout = PlaceSenderPage(width(), height(), find_->isVisibleTo(this));
  box_->setGeometry(ToQRect(layout.box));
  find_->setGeometry(ToQRect(layout.find));
  result_->move(layout.find_result.left, layout.find_result.top);
}

}  // namespace taldrum
