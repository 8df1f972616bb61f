// The desktop application's main window on Qt 6 Widgets: builds its widgets from
// desktop/form_description.h and implements the views of desktop/form_logic.h and
// desktop/sender_tabs.h, which hold everything else.
#ifndef TALDRUM_DESKTOP_QT_MAIN_FORM_H_
#define TALDRUM_DESKTOP_QT_MAIN_FORM_H_

#include <QAbstractScrollArea>
#include <QString>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/form_description.h"
#include "desktop/form_logic.h"
#include "desktop/sender_tabs.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace taldrum {

/// The system's 8-bit text as the screen shows it: decoded with the locale's character set.
QString ToDisplay(const std::string& bytes);
/// The bytes of a text from the screen: `original` itself when it shows as `shown`, so texts that
/// were not edited keep their bytes even where the character set cannot decode them; otherwise
/// `shown` encoded in the locale's character set.
std::string ToBytes(const QString& shown, const std::string& original = {});

class TForm1;
/// The one main window while it exists; null before and after.
extern TForm1* Form1;

/// Shows the platform's error box for a failure that escaped a handler.
void ShowExceptionBox(const std::string& message);

/// A sender's box: paints the lines of its record, as SenderTabs keeps them.
class SenderBox : public QAbstractScrollArea {
 public:
  SenderBox(SenderTabs& tabs, int index, QWidget* parent);
  /// Shows the record's lines and place anew.
  void Refresh();
  /// The lines in view at the last paint, top to bottom.
  const BoxLayout& Layout() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void LayOut();
  int LineHeight(int64_t line);
  int64_t LineAt(int y) const;

  SenderTabs& tabs_;
  int index_;
  BoxLayout layout_;
  bool updating_bar_ = false;  // the bar moves because the box did, not the user
  std::map<int64_t, int> heights_;  // line heights of the last layout, at `heights_width_`
  int heights_width_ = -1;
};

/// The tab control; reports mouse-button releases over its tabs and its empty strip.
class TPageControl : public QTabWidget {
 public:
  explicit TPageControl(QWidget* parent);
  /// The button and the point in this control's coordinates.
  std::function<void(Qt::MouseButton button, int x, int y)> OnMouseUp;
  /// The index of the tab under (x, y) in this control's coordinates; -1 when none.
  int IndexOfTabAt(int x, int y) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

/// The status bar: two panels, the first drawn by its owner, the second a plain text.
class TStatusBar : public QWidget {
 public:
  explicit TStatusBar(QWidget* parent);
  /// Rectangle of panel `index` inside its bevel, in the bar's coordinates.
  TRect PanelRect(int index) const;
  int PanelWidth(int index) const { return index == 0 ? panel0_width_ : width() - panel0_width_; }
  void SetPanelWidth(int index, int width);
  void SetPanelText(int index, const QString& text);
  QString PanelText(int index) const { return index == 1 ? text1_ : QString(); }

  std::function<void(TStatusBar& bar, QPainter& painter, int panel, const TRect& rect)> OnDrawPanel;
  std::function<void()> OnResize;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int panel0_width_ = kStatusPanel0DesignWidth;
  QString text1_;
};

/// The main window. Every control carries its component name as its object name.
class TForm1 : public QWidget, private MainFormView, private SenderTabsView {
 public:
  /// `directory` is the executable's, ending with the path separator. Installs ShowInTab.
  explicit TForm1(std::string directory, QWidget* parent = nullptr);
  ~TForm1() override;

  /// The receiver's status, read at every paint of the status panel; set before showing.
  void SetReceiverStatus(const TReceiverStatus* status) { receiver_status_ = status; }

  const MainFormLogic& Logic() const { return logic_; }
  SenderTabs& Tabs() { return tabs_; }
  /// Record `index`'s box, find box and find result; null for a closed record.
  SenderBox* Box(int index) const;
  QLineEdit* FindBox(int index) const;
  QLabel* FindResult(int index) const;

  TPageControl* PageControl1 = nullptr;
  QWidget* TabSheet_Settings = nullptr;
  QLabel* Label_Port = nullptr;
  QLabel* Label_Buffer = nullptr;
  QLabel* Label_FileNameFormat = nullptr;
  QLabel* Label_Lang = nullptr;
  QLabel* Label_FileNameNow = nullptr;
  QLineEdit* Edit_Port = nullptr;
  QLineEdit* Edit_Buffer = nullptr;
  QLineEdit* Edit_FileNameFormat = nullptr;
  QComboBox* ComboBox_Lang = nullptr;
  QLabel* Label_OnlySubstrings = nullptr;
  QLabel* Label_IgnoreSubstrings = nullptr;
  QPlainTextEdit* Memo_OnlySubstrings = nullptr;
  QPlainTextEdit* Memo_IgnoreSubstrings = nullptr;
  QPushButton* Button_SaveSettings = nullptr;
  TStatusBar* StatusBar1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct SenderPage;

  void FormCreate();
  void FormShow();
  void FormDestroy();
  void StatusBar1DrawPanel(TStatusBar& bar, QPainter& painter, int panel, const TRect& rect);
  void StatusBar1Resize();
  void PageControl1MouseUp(Qt::MouseButton button, int x, int y);
  void Button_SaveSettingsClick();
  void ShowFileNameNow();
  /// Runs a handler; a failure that escapes it shows the error box, and the window carries on.
  void Guarded(const std::function<void()>& handler);
  void BuildControls();
  void LayOutPage(QWidget* page);

  // MainFormView
  void SetTabLines(int lines) override { tabs_.SetTabLines(lines); }
  void ShowSettingsPage(const SettingsPageValues& values) override;
  std::vector<TranslatableComponent*> Components() override;
  SettingsPageValues TypedSettings() const;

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
  std::map<int, std::unique_ptr<SenderPage>> sender_pages_;  // by record, while open
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_MAIN_FORM_H_
