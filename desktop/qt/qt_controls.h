// The Qt pieces the window is made of beyond Qt's own widgets: the tab control and status bar
// with the events the window needs, the widgets a control description asks for, the views that
// the translation and the status panel have of them, and the conversions between the system's
// bytes and Qt's texts.
#ifndef TALDRUM_DESKTOP_QT_QT_CONTROLS_H_
#define TALDRUM_DESKTOP_QT_QT_CONTROLS_H_

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/support/draw_panel_text.h"
#include "desktop/support/translate_form.h"
#include "desktop/form_description.h"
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
/// A name or caption of the window's description (ASCII).
inline QString ToQString(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
inline QRect ToQRect(const Bounds& b) { return QRect(b.left, b.top, b.width, b.height); }
inline QRect ToQRect(const TRect& r) { return QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top); }

/// Widgets belong to their Qt parent, which deletes them; this hands a new one over to it.
template <typename Widget, typename... Args>
Widget* MakeOwned(Args&&... args) {
  return std::make_unique<Widget>(std::forward<Args>(args)...).release();
}

/// The window's key for a Qt key code.
Key KeyOf(int qt_key);

/// The lines of a multi-line box as the user typed them: its paragraphs, not its wrapped display
/// lines, a line break typed as Shift+Enter breaking a line all the same; a line that shows as
/// one of `filled` keeps that one's bytes.
std::vector<std::string> TypedLines(const QPlainTextEdit& memo,
                                    const std::vector<std::string>& filled);

/// Qt titles a window whose title is empty with the application's name, on the screen (the X
/// server's properties) though not in windowTitle(). This makes the window now and empties its
/// title on the screen, which showing it keeps.
void ClearScreenTitle(QWidget& window);

/// The tab control; reports mouse-button releases over its tabs and its empty strip.
class TPageControl : public QTabWidget {
 public:
  explicit TPageControl(QWidget* parent);
  /// The button and the tab under the pointer; -1 for none.
  std::function<void(Qt::MouseButton button, int page)> OnMouseUp;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int IndexOfTabAt(QPoint point) const;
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

  std::function<void(QPainter& painter, const TRect& rect)> OnDrawPanel0;
  std::function<void()> OnResize;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int panel0_width_ = kStatusPanel0DesignWidth;
  QString text1_;
};

/// The widget class that MakeControl makes for a kind of the window's own controls.
template <ControlKind kind> struct QtWidgetOf { using type = QWidget; };
template <> struct QtWidgetOf<ControlKind::kPageControl> { using type = TPageControl; };
template <> struct QtWidgetOf<ControlKind::kStatusBar> { using type = TStatusBar; };
template <> struct QtWidgetOf<ControlKind::kLabel> { using type = QLabel; };
template <> struct QtWidgetOf<ControlKind::kEdit> { using type = QLineEdit; };
template <> struct QtWidgetOf<ControlKind::kComboBox> { using type = QComboBox; };
template <> struct QtWidgetOf<ControlKind::kMemo> { using type = QPlainTextEdit; };
template <> struct QtWidgetOf<ControlKind::kButton> { using type = QPushButton; };
template <ControlKind kind> using QtWidget = typename QtWidgetOf<kind>::type;

/// The widget that `control` describes, named, at its design place in `parent`; a page is added
/// to `parent`, the tab control.
QWidget* MakeControl(const ControlDescription& control, QWidget* parent);
/// Places the described controls of `page`, named `name`, for its size; a label keeps the size
/// of its text.
void LayOutDescribedPage(QWidget& page, const std::vector<ControlDescription>& controls,
                         std::string_view name);

/// DrawPanelText's canvas on a painter.
class QtPanelCanvas : public PanelCanvas {
 public:
  QtPanelCanvas(QPainter& painter, QColor brush) : painter_(painter), brush_(brush) {}
  int TextWidth(const std::string& text) override;
  void SetBrushColor(TColor color) override;
  void FillRect(const TRect& rect) override;
  void TextRect(const TRect& clip, int x, int y, const std::string& text) override;

 private:
  QPainter& painter_;
  QColor brush_;
};

/// A component of the window as the translation sees it.
class QtComponent : public TranslatableComponent {
 public:
  QtComponent(QWidget* widget, QTabWidget* pages) : widget_(widget), pages_(pages) {}
  std::string Name() const override;
  ComponentKind Kind() const override;
  std::string Caption() const override;
  void SetCaption(const std::string& caption) override;

 private:
  QWidget* widget_;
  QTabWidget* pages_;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_QT_CONTROLS_H_
