// The desktop application's main window on Qt 6 Widgets: a thin view over desktop/form_logic.h
// and desktop/tab_contents.h that only makes widgets and forwards their events.
#ifndef TALDRUM_DESKTOP_QT_MAIN_FORM_H_
#define TALDRUM_DESKTOP_QT_MAIN_FORM_H_

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/form_logic.h"
#include "desktop/pending_lines.h"
#include "desktop/tab_contents.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace taldrum {

/// The system's 8-bit text as the screen shows it: decoded with the locale's character set.
QString ToDisplay(const std::string& bytes);
/// The bytes of a text from the screen: `original` itself when it shows as `shown`, so texts that
/// were not edited keep their bytes even where the character set cannot decode them; otherwise
/// `shown` encoded in the locale's character set.
std::string ToBytes(const QString& shown, const std::string& original = {});

/// A sender's text box: read-only, one block per message, the newest kept in view.
class SenderMemo : public QPlainTextEdit {
 public:
  explicit SenderMemo(QWidget* parent);
  /// Appends one line per entry in one edit.
  void AppendLines(const QStringList& lines);
  /// The messages shown, counted.
  qint64 LineCount() const { return lines_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ScrollToEnd();
  qint64 lines_ = 0;
  bool scroll_when_shown_ = false;
};

using TTabContentItemQt = TTabContentItem<QWidget, SenderMemo>;

/// The sender tabs opened during the run; emptied when the program ends, after the window.
extern TTabContents<QWidget, SenderMemo> TabContents;

class TForm1;
/// The one main window while it exists; null before and after.
extern TForm1* Form1;

/// The display hook: appends `text` to the sender's tab of Form1.
void ShowInTab(std::string_view host, std::string_view text);

/// Shows the platform's error box for a failure that escaped a handler.
void ShowExceptionBox(const std::string& message);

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

/// The status bar: two panels, the first drawn by its owner.
class TStatusBar : public QWidget {
 public:
  explicit TStatusBar(QWidget* parent);
  /// Rectangle of panel `index` inside its bevel, in the bar's coordinates.
  TRect PanelRect(int index) const;
  int PanelWidth(int index) const { return index == 0 ? panel0_width_ : width() - panel0_width_; }
  void SetPanelWidth(int index, int width);

  std::function<void(TStatusBar& bar, QPainter& painter, int panel, const TRect& rect)> OnDrawPanel;
  std::function<void()> OnResize;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int panel0_width_ = 200;
};

/// The main window. Its controls carry their names as object names.
class TForm1 : public QWidget, private MainFormView {
 public:
  /// `directory` is the executable's, ending with the path separator. Installs ShowInTab.
  explicit TForm1(std::string directory, QWidget* parent = nullptr);
  ~TForm1() override;

  /// The receiver's status, read at every paint of the status panel; set before showing.
  void SetReceiverStatus(const TReceiverStatus* status) { receiver_status_ = status; }

  /// The index in TabContents of the sender's open tab, made when there is none.
  int GetTabIndex(const std::string& host);
  /// Queues `text` for the sender's tab; see PendingLines for when queued lines are appended.
  void AppendToTab(const std::string& host, const std::string& text);
  /// Appends what AppendToTab() queued.
  void FlushPendingLines();
  bool HasPendingLines() const { return !pending_.empty(); }

  std::string GetLang(std::string_view key, std::string_view default_value) const {
    return logic_.GetLang(key, default_value);
  }
  const MainFormLogic& Logic() const { return logic_; }

  TPageControl* PageControl1;
  QWidget* TabSheet_Settings;
  QLabel* Label_Port;
  QLabel* Label_Buffer;
  QLabel* Label_FileNameFormat;
  QLabel* Label_Lang;
  QLineEdit* Edit_Port;
  QLineEdit* Edit_Buffer;
  QLineEdit* Edit_FileNameFormat;
  QComboBox* ComboBox_Lang;
  QLabel* Label_OnlySubstrings;
  QLabel* Label_IgnoreSubstrings;
  QPlainTextEdit* Memo_OnlySubstrings;
  QPlainTextEdit* Memo_IgnoreSubstrings;
  QPushButton* Button_SaveSettings;
  TStatusBar* StatusBar1;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void FormDestroy();
  void StatusBar1DrawPanel(TStatusBar& bar, QPainter& painter, int panel, const TRect& rect);
  void StatusBar1Resize();
  void PageControl1MouseUp(Qt::MouseButton button, int x, int y);
  void Button_SaveSettingsClick();
  /// Runs a handler; a failure that escapes it shows the error box, and the window carries on.
  void Guarded(const std::function<void()>& handler);
  void LayOutSettingsPage();

  void ShowSettingsPage(const SettingsPageValues& values) override;
  std::vector<TranslatableComponent*> Components() override;
  SettingsPageValues TypedSettings() const;

  MainFormLogic logic_;
  const TReceiverStatus* receiver_status_ = nullptr;
  bool shown_ = false;
  SettingsPageValues filled_;  // the page as filled, so untouched texts are saved byte for byte
  std::vector<std::unique_ptr<TranslatableComponent>> components_;
  PendingLines<QString> pending_;  // lines waiting for their tab, by record index
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_MAIN_FORM_H_
