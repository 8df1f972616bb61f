// The desktop application's main window on Qt 6 Widgets: builds its widgets from
// desktop/form_description.h and implements the views of desktop/form_logic.h and
// desktop/sender_tabs.h, which hold everything else; its pieces are in qt_controls.h and
// sender_box.h.
#ifndef TALDRUM_DESKTOP_QT_MAIN_FORM_H_
#define TALDRUM_DESKTOP_QT_MAIN_FORM_H_

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/form_description.h"
#include "desktop/form_logic.h"
#include "desktop/qt/qt_controls.h"
#include "desktop/qt/search_page_qt.h"
#include "desktop/qt/sender_box.h"
#include "desktop/sender_tabs.h"

namespace taldrum {

/// Shows the platform's error box for a failure that escaped a handler, over `owner`'s window
/// while that is visible.
void ShowExceptionBox(const std::string& message, QWidget* owner);

/// The main window. Every control carries its component name as its object name.
class TForm1 : public QWidget, private MainFormView, private SenderTabsView {
 public:
  /// `directory` is the executable's, ending with the path separator.
  explicit TForm1(std::string directory, QWidget* parent = nullptr);
  ~TForm1() override;

  /// The receiver's status, read at every paint of the status panel; set before showing.
  void SetReceiverStatus(const TReceiverStatus* status) { receiver_status_ = status; }

  const MainFormLogic& Logic() const { return logic_; }
  SenderTabs& Tabs() { return tabs_; }
  /// Record `index`'s page while it is open; null otherwise.
  SenderPage* Sender(int index) const;
  SenderBox* Box(int index) const { return Sender(index) ? Sender(index)->Box() : nullptr; }
  /// The search page while it is open (Ctrl+Shift+F); null otherwise.
  QtSearchPage* Search() const { return search_page_; }

  // The window's own controls by name (PageControl1, Edit_Port, ...), as MakeControl made them.
#define TALDRUM_QT_FIELD(kind, name) QtWidget<ControlKind::kind>* name = nullptr;
  TALDRUM_MAIN_FORM_CONTROLS(TALDRUM_QT_FIELD)
#undef TALDRUM_QT_FIELD

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormShow();
  void FormDestroy();
  void StatusBar1DrawPanel(QPainter& painter, const TRect& rect);
  void StatusBar1Resize();
  void Button_SaveSettingsClick();
  void ShowFileNameNow();
  /// Runs a handler; a failure that escapes it shows the error box, and the window carries on.
  void Guarded(const std::function<void()>& handler);
  void BuildControls();

  // MainFormView
  void SetTabLines(int lines) override { tabs_.SetTabLines(lines); }
  void ShowSettingsPage(const SettingsPageValues& values) override;
  std::vector<TranslatableComponent*> Components() override;
  int SearchPageIndex() const override;
  std::vector<TranslatableComponent*> MakeSearchPage(const std::string& file_name_format) override;
  void SearchPageOpened() override { search_page_->Opened(); }
  void DestroySearchPage() override;
  SettingsPageValues TypedSettings() const;
  /// The translation's views of those of `widgets` that have a name.
  std::vector<TranslatableComponent*> NamedComponents(const QList<QWidget*>& widgets);

  // SenderTabsView
  void AddSenderPage(int index) override;
  void RemoveSenderPage(int index, int page) override;
  int PageCount() const override;
  int ActivePage() const override;
  void SetActivePage(int page) override;
  void RefreshSenderBox(int index) override;
  void ShowFindBar(int index, bool visible) override;
  void SetFindResult(int index, const std::string& text) override;
  void FocusSenderBox(int index) override;
  void CopyToClipboard(const std::string& text) override;
  void ShowCounts(const std::string& text) override;
  void ScheduleFlush(std::chrono::milliseconds delay) override;

  MainFormLogic logic_;
  SenderTabs tabs_;
  const TReceiverStatus* receiver_status_ = nullptr;
  bool shown_ = false;
  SettingsPageValues filled_;  // the page as filled, so untouched texts are saved byte for byte
  std::vector<std::unique_ptr<TranslatableComponent>> components_;
  std::map<int, SenderPage*> sender_pages_;  // by record, while open; owned by PageControl1
  QtSearchPage* search_page_ = nullptr;       // while open; owned by PageControl1
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_MAIN_FORM_H_
