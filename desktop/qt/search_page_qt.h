// The search page on Qt: builds its widgets from SearchPageControls() and implements
// SearchPageView; SearchPage holds everything else.
#ifndef TALDRUM_DESKTOP_QT_SEARCH_PAGE_QT_H_
#define TALDRUM_DESKTOP_QT_SEARCH_PAGE_QT_H_

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/search_page.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace taldrum {

/// The page: a child of the tab control while it is open; deleting it stops a running search.
class QtSearchPage : public QWidget, private SearchPageView {
 public:
  /// `guarded` runs a handler and shows a failure that escapes it in the error box.
  QtSearchPage(std::string directory, std::string file_name_format,
               SearchPage::GetLangFunction get_lang,
               std::function<void(const std::function<void()>&)> guarded);
  ~QtSearchPage() override;

  /// Lists the senders; call once the page is in the tab control.
  void Opened() { page_->Opened(); }
  const SearchPage& Logic() const { return *page_; }
  /// The read-only view of the file last opened from the results; null before.
  QPlainTextEdit* Viewer() const { return viewer_text_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ButtonClick();

  // SearchPageView
  void SetSenderChoices(const std::vector<std::string>& choices) override;
  void SetSearchButton(const std::string& caption) override;
  void SetSearchProgress(int percent) override;
  void ClearSearchResults() override;
  void AddSearchResults(std::span<const SearchResult> results) override;
  void SetSearchNote(const std::string& text) override;
  void ScheduleSearchPoll(std::chrono::milliseconds delay) override;
  void ShowFile(const std::string& title, const std::string& text, uint64_t line) override;

  SearchPage::GetLangFunction get_lang_;
  std::function<void(const std::function<void()>&)> guarded_;
  QComboBox* sender_ = nullptr;
  QLineEdit* from_ = nullptr;
  QLineEdit* to_ = nullptr;
  QLineEdit* text_ = nullptr;
  QCheckBox* match_case_ = nullptr;
  QPushButton* button_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTreeWidget* results_ = nullptr;
  QLabel* note_ = nullptr;
  QDialog* viewer_ = nullptr;  // a child window of this page, made at the first double click
  QPlainTextEdit* viewer_text_ = nullptr;
  std::unique_ptr<SearchPage> page_;  // last: destroyed first, its thread with it
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_SEARCH_PAGE_QT_H_
