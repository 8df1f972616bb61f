/*
 * Builds the main window from the control table and connects its Qt events to the shared form
 * logic. The first show, a key or a mouse release on the tabs goes through Guarded() into logic_,
 * which receives this window as the view to call back. The constructor makes the controls, and the
 * first show event fills them. Sender pages and the search page belong to PageControl1;
 * sender_pages_ and search_page_ only point at them and are cleared before the page's deferred
 * deletion.
 */
#include "desktop/qt/main_form.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace taldrum {

namespace {

const QString kTitle = ToQString(kFormTitle);

}  // namespace

void ShowExceptionBox(const std::string& message, QWidget* owner) {
  // Any control may be passed: window() lifts it to its top-level window, so the visibility test
  // and the box's parent concern the whole window.
  if (owner != nullptr) owner = owner->window();
  QMessageBox box(QMessageBox::Critical, kTitle, ToDisplay(ErrorBoxText(message)), QMessageBox::Ok,
                  owner != nullptr && owner->isVisible() ? owner : nullptr);
  box.exec();
}

// tabs_ gets a callback that reads logic_, so logic_ must stay declared before tabs_: it is then
// built first and destroyed last.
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
  // The window is still hidden, so Qt holds the resize event back until the show. resizeEvent()
  // needs PageControl1 and StatusBar1, which exist only after BuildControls().
  resize(kFormClientWidth, kFormClientHeight);
  // The client area of the smallest frame: Qt sizes the client area, the frame is not its own.
  setMinimumSize(kFormClientWidth, kFormClientHeight);
  BuildControls();
  StatusBar1Resize();
}

// Runs while logic_, tabs_ and the child widgets all still exist; the members go next, the widgets
// last in QWidget's destructor.
TForm1::~TForm1() { FormDestroy(); }

// Makes the controls in table order. `made` starts with the window itself under the empty name,
// and a parent must stand before its children in the table, or at() throws.
void TForm1::BuildControls() {
  std::map<std::string_view, QWidget*> made{{"", this}};
  for (const ControlDescription& d : MainFormControls()) {
    if (QWidget* widget = MakeControl(d, made.at(d.parent))) made[d.name] = widget;
  }
  auto find = [&made](std::string_view name) { return made.at(name); };
// The cast is unchecked: the kind in the macro list must agree with the kind in the table, from
// which MakeControl() chose the widget's class.
#define TALDRUM_QT_FIND(kind, name) name = static_cast<QtWidget<ControlKind::kind>*>(find(#name));
  TALDRUM_MAIN_FORM_CONTROLS(TALDRUM_QT_FIND)
#undef TALDRUM_QT_FIND

  const std::vector<std::string_view> order = FormTabOrder();
  // Chains neighbours: for A, B, C it sets A to B, then B to C.
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(find(order[i - 1]), find(order[i]));

  // `page` is -1 when the release hit no tab.
  PageControl1->OnMouseUp = [this](Qt::MouseButton button, int page) {
    Guarded([&] { logic_.PageControlMouseUp(*this, tabs_, button == Qt::MiddleButton, page); });
  };
  // ShowFileNameNow() does nothing while another page is in front, so coming back to the first
  // page has to refresh the label.
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] { ShowFileNameNow(); });
  TabSheet_Settings->installEventFilter(this);  // its resizes place its controls
  StatusBar1->OnDrawPanel0 = [this](QPainter& painter, const TRect& rect) {
    StatusBar1DrawPanel(painter, rect);
  };
  StatusBar1->OnResize = [this] { StatusBar1Resize(); };
  connect(Button_SaveSettings, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button_SaveSettingsClick(); }); });
  connect(Edit_FileNameFormat, &QLineEdit::textChanged, this, [this] { ShowFileNameNow(); });
  // The file name of a pattern that names seconds moves on while the page is shown.
  auto* clock = MakeOwned<QTimer>(this);
  connect(clock, &QTimer::timeout, this, [this] { ShowFileNameNow(); });
  clock->start(1000);
}

void TForm1::FormDestroy() { logic_.FormDestroy(); }

// Qt sends a show event at every show; only the first centres and fills the window. shown_ is set
// before FormShow() because ShowFileNameNow() returns early without it.
void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (const QScreen* where = screen()) {
    // For a 552 x 323 window on an available area of 1920 x 1040 at the origin, the centre (959,
    // 519) less (276, 161) puts it at (683, 358).
    move(where->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  Guarded([this] { FormShow(); });
}

void TForm1::FormShow() {
  logic_.FormShow(*this);
  ShowFileNameNow();
}

// Shows the name for the pattern as typed, saved or not. Runs at the first show, on a tab change,
// on typing and once a second, and leaves the label alone unless the first page is in front.
void TForm1::ShowFileNameNow() {
  if (!shown_ || PageControl1->currentIndex() != 0) return;
  const std::string pattern = ToBytes(Edit_FileNameFormat->text(), filled_.file_name_format);
  Label_FileNameNow->setText(ToDisplay(logic_.FileNameNowText(pattern)));
  Label_FileNameNow->adjustSize();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PageControl1->setGeometry(ToQRect(PlaceControl(FormControl("PageControl1"), width(), height())));
  StatusBar1->setGeometry(ToQRect(PlaceControl(FormControl("StatusBar1"), width(), height())));
}

// Qt offers a key here when the focused child has ignored it. One that the logic does not handle
// either goes on to QWidget.
void TForm1::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers();
  bool handled = true;  // a command that failed has shown its error box
  Guarded([&] {
    handled = logic_.KeyDown(*this, tabs_, KeyOf(event->key()), mods & Qt::ControlModifier,
                             mods & Qt::ShiftModifier, KeyPlace::kElsewhere);
  });
  if (!handled) QWidget::keyPressEvent(event);
}

// The sheet is a plain QWidget without a resize handler of its own, so its controls are placed
// from here. The sheet already has its new size by then, and the event still goes on to it.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TabSheet_Settings && event->type() == QEvent::Resize) {
    LayOutDescribedPage(*TabSheet_Settings, MainFormControls(), "TabSheet_Settings");
  }
  return QWidget::eventFilter(watched, event);
}

// Reads through receiver_status_ at each paint, so the status object must outlive the window's
// painting; a default status is drawn while none is set.
void TForm1::StatusBar1DrawPanel(QPainter& painter, const TRect& rect) {
  const TReceiverStatus none;
  const TReceiverStatus& status = receiver_status_ ? *receiver_status_ : none;
  QtPanelCanvas canvas(painter, StatusBar1->palette().color(QPalette::Button));
  DrawPanelText(canvas, rect, 1, 1, logic_.StatusText(status), taLeftJustify,
                StatusPanelColor(status));
}

// SetPanelWidth() only repaints and does not resize the bar, so calling this from OnResize cannot
// loop.
void TForm1::StatusBar1Resize() {
  StatusBar1->SetPanelWidth(0, StatusPanelWidth(StatusBar1->width()));
}

// Qt does not support exceptions that pass through its event loop, so they end here. Only types
// derived from std::exception are caught; handlers must throw those.
void TForm1::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowExceptionBox(error.what(), this);
  }
}

// Settings page -----------------------------------------------------------------------------

void TForm1::ShowSettingsPage(const SettingsPageValues& values) {
  // Must come before the edits are filled: setText() on Edit_FileNameFormat fires textChanged, and
  // ShowFileNameNow() then compares with filled_.
  filled_ = values;
  Edit_Port->setText(ToDisplay(values.port));
  Edit_Buffer->setText(ToDisplay(values.buffer));
  Edit_FileNameFormat->setText(ToDisplay(values.file_name_format));
  // addItem() appends, so the list has to be empty on entry; a second fill would offer each
  // language twice.
  for (const std::string& name : values.lang_list) ComboBox_Lang->addItem(ToDisplay(name));
  ComboBox_Lang->setCurrentIndex(-1);  // the list offers choices; none is selected
  // Must follow setCurrentIndex(), which puts the text of its own choice into the edit field, here
  // an empty one.
  ComboBox_Lang->setEditText(ToDisplay(values.lang));
  auto fill = [](QPlainTextEdit* memo, const std::vector<std::string>& lines) {
    QStringList shown;
    for (const std::string& line : lines) shown.append(ToDisplay(line));
    memo->setPlainText(shown.join(QChar('\n')));
  };
  fill(Memo_OnlySubstrings, values.only_substrings);
  fill(Memo_IgnoreSubstrings, values.ignore_substrings);
}

// Each text is paired with what was filled in, so that one which still looks the same returns its
// original bytes, even those that decoding could not represent.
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

// A failed save throws past the box to the Guarded() around the click, so the box appears only
// once SaveSettings() has returned.
void TForm1::Button_SaveSettingsClick() {
  const DoneBox done = logic_.SaveSettings(TypedSettings());
  QMessageBox box(QMessageBox::Information, ToDisplay(done.title), ToDisplay(done.text),
                  QMessageBox::Ok, this);
  if (done.title.empty()) ClearScreenTitle(box);  // as the language file says
  box.exec();
}

// findChildren() searches the whole tree below the window, open pages included, but not the window
// itself.
std::vector<TranslatableComponent*> TForm1::Components() {
  return NamedComponents(findChildren<QWidget*>());
}

// components_ owns the wrappers, and each call clears it first. Pointers returned by an earlier
// Components() or MakeSearchPage() are therefore dead after the next call to either.
std::vector<TranslatableComponent*> TForm1::NamedComponents(const QList<QWidget*>& widgets) {
  components_.clear();
  std::vector<TranslatableComponent*> list;
  for (QWidget* widget : widgets) {
    if (widget->objectName().isEmpty()) continue;
    components_.push_back(std::make_unique<QtComponent>(widget, PageControl1));
    list.push_back(components_.back().get());
  }
  return list;
}

// Sender tabs -------------------------------------------------------------------------------

SenderPage* TForm1::Sender(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second;
}

// Search page -------------------------------------------------------------------------------

int TForm1::SearchPageIndex() const {
  return search_page_ != nullptr ? PageControl1->indexOf(search_page_) : -1;
}

std::vector<TranslatableComponent*> TForm1::MakeSearchPage(const std::string& file_name_format) {
  auto page = std::make_unique<QtSearchPage>(
      logic_.Directory(), file_name_format,
      [this](std::string_view key, std::string_view default_value) {
        return logic_.GetLang(key, default_value);
      },
      [this](const std::function<void()>& handler) { Guarded(handler); });
  // Kept before release() gives the page to PageControl1.
  search_page_ = page.get();
  // Goes in right after the first page and moves the sender tabs one place to the right, so a tab
  // position is no stable key for a sender.
  PageControl1->insertTab(1, page.release(), ToQString(SearchPageControls().front().caption));
  QList<QWidget*> widgets = search_page_->findChildren<QWidget*>();
  // findChildren() leaves out the page itself, whose tab caption needs translating too.
  widgets.prepend(search_page_);
  return NamedComponents(widgets);
}

// Call only while the search page is open. search_page_ is cleared at once, so Search() and
// SearchPageIndex() report no page although the widget lives until its deferred deletion.
void TForm1::DestroySearchPage() {
  PageControl1->removeTab(PageControl1->indexOf(search_page_));
  QtSearchPage* closed = search_page_;
  search_page_ = nullptr;
  // The page, and a search still running with it, goes once the event that closed it is over.
  closed->hide();
  closed->deleteLater();
}

// The record must already exist in tabs_, as its Host becomes the caption, and must have no open
// page, or the map would lose the old pointer.
void TForm1::AddSenderPage(int index) {
  auto page = std::make_unique<SenderPage>(tabs_, index);
  sender_pages_[index] = page.get();
  PageControl1->addTab(page.release(), ToDisplay(tabs_.Record(index).Host));
}

// `index` is the record and `page` its current tab position; the two differ, and the caller must
// pass a matching pair. A record without a page is ignored.
void TForm1::RemoveSenderPage(int index, int page) {
  SenderPage* sender = Sender(index);
  if (sender == nullptr) return;
  PageControl1->removeTab(page);
  sender_pages_.erase(index);
  // With its box and all its lines, once the event that closes it is over: a key or the menu of
  // that very box.
  sender->hide();
  sender->deleteLater();
}

int TForm1::PageCount() const { return PageControl1->count(); }

int TForm1::ActivePage() const { return PageControl1->currentIndex(); }

void TForm1::SetActivePage(int page) { PageControl1->setCurrentIndex(page); }

// Box() is null once the record's page is closed, so a late refresh does nothing.
void TForm1::RefreshSenderBox(int index) {
  if (SenderBox* box = Box(index)) box->Refresh();
}

void TForm1::ShowFindBar(int index, bool visible) {
  if (SenderPage* sender = Sender(index)) sender->ShowFindBar(visible);
}

void TForm1::SetFindResult(int index, const std::string& text) {
  if (SenderPage* sender = Sender(index)) sender->SetResult(text);
}

void TForm1::FocusSenderBox(int index) {
  if (SenderBox* box = Box(index)) box->setFocus(Qt::OtherFocusReason);
}

void TForm1::CopyToClipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(ToDisplay(text));
}

// Panel 1 holds plain text; panel 0 is painted by StatusBar1DrawPanel().
void TForm1::ShowCounts(const std::string& text) { StatusBar1->SetPanelText(1, ToDisplay(text)); }

// Even a delay of 0 goes through the event loop, so the flush runs after the caller has returned.
// With the window as context, Qt drops the call if the window is destroyed first.
void TForm1::ScheduleFlush(std::chrono::milliseconds delay) {
  QTimer::singleShot(static_cast<int>(delay.count()), this, [this] { tabs_.Flush(); });
}

}  // namespace taldrum
