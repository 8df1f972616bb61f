/*
 * Carries a search between the user and SearchPage. The constructor makes the described widgets,
 * finds them again by name and only then makes the SearchPage, which gets this object as its view.
 * Clicks and activated rows go down to it through `guarded_`; what it reports comes back through
 * the SearchPageView overrides, which turn its bytes into screen text. Polling is a chain of
 * single timers, each asked for through ScheduleSearchPoll.
 */
#include "desktop/qt/search_page_qt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/qt/qt_controls.h"

namespace taldrum {

QtSearchPage::QtSearchPage(std::string directory, std::string file_name_format,
                           SearchPage::GetLangFunction get_lang,
                           std::function<void(const std::function<void()>&)> guarded)
    : get_lang_(std::move(get_lang)), guarded_(std::move(guarded)) {
  setObjectName(ToQString(kSearchPageName));
  for (const ControlDescription& d : SearchPageControls()) {
    // This widget is itself the page, so the tab sheet's description makes no child.
    if (d.kind == ControlKind::kTabSheet) continue;
    MakeControl(d, this);
  }
  // Each lookup needs both the described name and the widget class to match; otherwise it gives
  // null, and the uses below do not check.
  sender_ = findChild<QComboBox*>("ComboBox_SearchSender");
  from_ = findChild<QLineEdit*>("Edit_SearchFrom");
  to_ = findChild<QLineEdit*>("Edit_SearchTo");
  text_ = findChild<QLineEdit*>("Edit_SearchText");
  match_case_ = findChild<QCheckBox*>("CheckBox_SearchCase");
  button_ = findChild<QPushButton*>("Button_Search");
  progress_ = findChild<QProgressBar*>("ProgressBar_Search");
  results_ = findChild<QTreeWidget*>("ListView_SearchResults");
  note_ = findChild<QLabel*>("Label_SearchNote");
  // Tab order as described, after the window's own.
  QWidget* previous = nullptr;
  // Links each control to the one before it in list order; `tab_order` only excludes negatives, so
  // the list itself must stand in tab order.
  for (const ControlDescription& d : SearchPageControls()) {
    if (d.tab_order < 0) continue;
    QWidget* control = findChild<QWidget*>(ToQString(d.name));
    if (previous != nullptr) setTabOrder(previous, control);
    previous = control;
  }
  // Uses the member because the parameter `get_lang` was moved from in the initializer list.
  const std::vector<SearchColumn> columns = SearchColumns(get_lang_);
  QStringList headings;
  for (const SearchColumn& column : columns) headings.append(ToDisplay(column.caption));
  results_->setHeaderLabels(headings);
  // The last column stretches over the rest.
  for (size_t i = 0; i + 1 < columns.size(); ++i) {
    results_->setColumnWidth(static_cast<int>(i), columns[i].width);
  }
  // SearchPageView is a private base, so the conversion has to happen here; make_unique could not
  // do it.
  SearchPageView& view = *this;
  page_ = std::make_unique<SearchPage>(view, std::move(directory), std::move(file_name_format),
                                       SystemLocaleValues(), get_lang_);
  connect(button_, &QPushButton::clicked, this, [this] { guarded_([this] { ButtonClick(); }); });
  // The row's position is passed as the result's index, so rows must stay in the order they were
  // added.
  connect(results_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
    guarded_([this, item] {
      page_->ResultActivated(static_cast<size_t>(results_->indexOfTopLevelItem(item)));
    });
  });
}

// `page_` goes before the QWidget base deletes the children, so the widgets still exist while the
// search stops.
QtSearchPage::~QtSearchPage() = default;

void QtSearchPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOutDescribedPage(*this, SearchPageControls(), kSearchPageName);
}

void QtSearchPage::ButtonClick() {
  SearchForm form;
  // -1 when the box is empty.
  form.sender = sender_->currentIndex();
  form.from = ToBytes(from_->text());
  form.to = ToBytes(to_->text());
  form.text = ToBytes(text_->text());
  form.match_case = match_case_->isChecked();
  page_->SearchClicked(form);
}

void QtSearchPage::SetSenderChoices(const std::vector<std::string>& choices) {
  sender_->clear();
  for (const std::string& choice : choices) sender_->addItem(ToDisplay(choice));
  sender_->setCurrentIndex(0);
}

void QtSearchPage::SetSearchButton(const std::string& caption) {
  button_->setText(ToDisplay(caption));
}

void QtSearchPage::SetSearchProgress(int percent) { progress_->setValue(percent); }

void QtSearchPage::ClearSearchResults() { results_->clear(); }

// Rows are appended in one call, after those already there; the four texts must follow the order
// of SearchColumns().
void QtSearchPage::AddSearchResults(std::span<const SearchResult> results) {
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(results.size()));
  for (const SearchResult& result : results) {
    items.push_back(
        new QTreeWidgetItem(QStringList{ToDisplay(result.host), ToDisplay(result.file),
                                        QString::number(result.line), ToDisplay(result.text)}));
  }
  results_->addTopLevelItems(items);  // the list takes them
}

void QtSearchPage::SetSearchNote(const std::string& text) {
  note_->setText(ToDisplay(text));
  // The layout leaves a label at its text's size, so new text needs a resize here.
  note_->adjustSize();
}

void QtSearchPage::ScheduleSearchPoll(std::chrono::milliseconds delay) {
  // With `this` as context, Qt drops the call if the page is deleted first.
  QTimer::singleShot(static_cast<int>(delay.count()), this,
                     [this] { guarded_([this] { page_->Poll(); }); });
}

void QtSearchPage::ShowFile(const std::string& title, const std::string& text, uint64_t line) {
  if (viewer_ == nullptr) {
    viewer_ = MakeOwned<QDialog>(this);
    viewer_->setObjectName("Viewer_SearchFile");
    viewer_->resize(640, 400);
    auto* layout = MakeOwned<QVBoxLayout>(viewer_);
    viewer_text_ = MakeOwned<QPlainTextEdit>(viewer_);
    viewer_text_->setReadOnly(true);
    viewer_text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(viewer_text_);
  }
  viewer_->setWindowTitle(ToDisplay(title));
  // Lines end in CR LF in the file; the view shows them without the CR.
  QString shown = ToDisplay(text);
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  viewer_text_->setPlainText(shown);
  const QTextBlock block = viewer_text_->document()->findBlockByNumber(static_cast<int>(line) - 1);
  QTextCursor cursor(block);
  // The anchor stays at the line's start, so the whole line is selected.
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  viewer_text_->setTextCursor(cursor);
  viewer_->show();
  viewer_->raise();
  viewer_text_->centerCursor();
}

}  // namespace taldrum
