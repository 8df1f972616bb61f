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
  if (owner != nullptr) owner = owner->window();
  QMessageBox box(QMessageBox::Critical, kTitle, ToDisplay(ErrorBoxText(message)), QMessageBox::Ok,
                  owner != nullptr && owner->isVisible() ? owner : nullptr);
  box.exec();
}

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
  // The client area of the smallest frame: Qt sizes the client area, the frame is not its own.
  setMinimumSize(kFormClientWidth, kFormClientHeight);
  BuildControls();
  StatusBar1Resize();
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::BuildControls() {
  std::map<std::string_view, QWidget*> made{{"", this}};
  for (const ControlDescription& d : MainFormControls()) {
    if (QWidget* widget = MakeControl(d, made.at(d.parent))) made[d.name] = widget;
  }
  auto find = [&made](std::string_view name) { return made.at(name); };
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

  const std::vector<std::string_view> order = FormTabOrder();
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(find(order[i - 1]), find(order[i]));

  PageControl1->OnMouseUp = [this](Qt::MouseButton button, int page) {
    Guarded([&] { PageControl1MouseUp(button, page); });
  };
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
  const std::string pattern = ToBytes(Edit_FileNameFormat->text(), filled_.file_name_format);
  Label_FileNameNow->setText(ToDisplay(logic_.FileNameNowText(pattern)));
  Label_FileNameNow->adjustSize();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PageControl1->setGeometry(ToQRect(PlaceControl(FormControl("PageControl1"), width(), height())));
  StatusBar1->setGeometry(ToQRect(PlaceControl(FormControl("StatusBar1"), width(), height())));
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool ctrl = mods & Qt::ControlModifier;
  if (ctrl && (mods & Qt::ShiftModifier) && event->key() == Qt::Key_F) {
    Guarded([this] { OpenSearchPage(); });
    return;
  }
  if (ctrl && event->key() == Qt::Key_W && search_page_ != nullptr &&
      PageControl1->currentWidget() == search_page_) {
    CloseSearchPage();
    return;
  }
  if (!tabs_.KeyDown(KeyOf(event->key()), mods & Qt::ControlModifier, mods & Qt::ShiftModifier,
                     KeyPlace::kElsewhere)) {
    QWidget::keyPressEvent(event);
  }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TabSheet_Settings && event->type() == QEvent::Resize) LayOutSettingsPage();
  return QWidget::eventFilter(watched, event);
}

void TForm1::LayOutSettingsPage() {
  for (const ControlDescription& d : MainFormControls()) {
    if (d.parent != "TabSheet_Settings") continue;
    QWidget* control = findChild<QWidget*>(ToQString(d.name));
    const Bounds placed = PlaceControl(d, TabSheet_Settings->width(), TabSheet_Settings->height());
    if (d.kind == ControlKind::kLabel) {
      control->move(placed.left, placed.top);  // a label keeps the size of its text
    } else {
      control->setGeometry(ToQRect(placed));
    }
  }
}

void TForm1::StatusBar1DrawPanel(QPainter& painter, const TRect& rect) {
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
    ShowExceptionBox(error.what(), this);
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
  if (done.title.empty()) ClearScreenTitle(box);  // as the language file says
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

SenderPage* TForm1::Sender(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second;
}

void TForm1::PageControl1MouseUp(Qt::MouseButton button, int page) {
  if (button == Qt::MiddleButton && search_page_ != nullptr &&
      PageControl1->widget(page) == search_page_) {
    CloseSearchPage();
    return;
  }
  tabs_.PageControlMouseUp(button == Qt::MiddleButton, page);
}

// Search page -------------------------------------------------------------------------------

void TForm1::OpenSearchPage() {
  if (search_page_ == nullptr) {
    // The pattern as the settings file has it now: the files on disk are its.
    const MemIniFile settings(logic_.SettingsPath());
    auto page = std::make_unique<QtSearchPage>(
        logic_.Directory(), settings.ReadString("taldrum", "file_name_format", ""),
        [this](std::string_view key, std::string_view default_value) {
          return logic_.GetLang(key, default_value);
        },
        [this](const std::function<void()>& handler) { Guarded(handler); });
    search_page_ = page.get();
    PageControl1->insertTab(1, page.release(), ToQString(SearchPageControls().front().caption));
    tabs_.SetLeadingPages(2);
    // Its texts from the language file, as the window's were at its show.
    std::vector<std::unique_ptr<QtComponent>> components;
    std::vector<TranslatableComponent*> list;
    components.push_back(std::make_unique<QtComponent>(search_page_, PageControl1));
    for (QWidget* widget : search_page_->findChildren<QWidget*>()) {
      if (widget->objectName().isEmpty()) continue;
      components.push_back(std::make_unique<QtComponent>(widget, PageControl1));
    }
    for (const auto& component : components) list.push_back(component.get());
    if (logic_.LangFile) TranslateForm(*logic_.LangFile, "taldrum", list);
    search_page_->Opened();
  }
  PageControl1->setCurrentWidget(search_page_);
}

void TForm1::CloseSearchPage() {
  if (search_page_ == nullptr) return;
  const int page = PageControl1->indexOf(search_page_);
  if (PageControl1->currentIndex() == page) PageControl1->setCurrentIndex(page - 1);
  PageControl1->removeTab(page);
  tabs_.SetLeadingPages(1);
  QtSearchPage* closed = search_page_;
  search_page_ = nullptr;
  // The page, and a search still running with it, goes once the event that closed it is over.
  closed->hide();
  closed->deleteLater();
}

void TForm1::AddSenderPage(int index) {
  auto page = std::make_unique<SenderPage>(tabs_, index);
  sender_pages_[index] = page.get();
  PageControl1->addTab(page.release(), ToDisplay(tabs_.Record(index).Host));
}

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

void TForm1::ShowCounts(const std::string& text) { StatusBar1->SetPanelText(1, ToDisplay(text)); }

void TForm1::ScheduleFlush(std::chrono::milliseconds delay) {
  QTimer::singleShot(static_cast<int>(delay.count()), this, [this] { tabs_.Flush(); });
}

}  // namespace taldrum
