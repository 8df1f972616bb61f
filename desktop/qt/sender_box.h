// A sender's page on Qt: its box, which paints the lines its record keeps (desktop/log_view.h),
// and its find bar.
#ifndef TALDRUM_DESKTOP_QT_SENDER_BOX_H_
#define TALDRUM_DESKTOP_QT_SENDER_BOX_H_

#include <QAbstractScrollArea>
#include <QWidget>
#include <memory>

#include "desktop/sender_tabs.h"

class QLabel;
class QLineEdit;
class QPainter;
class QPalette;

namespace taldrum {

/// A sender box's canvas on Qt: the system's 8-bit text in `font`, measured and, with a painter,
/// drawn in `palette`'s colours. It fits whole characters only, and at least one: one cut in two
/// would show as two wrong ones. The font, palette and painter must outlive it.
std::unique_ptr<BoxCanvas> MakeBoxCanvas(const QFont& font, const QPalette& palette,
                                         QPainter* painter = nullptr);

/// A sender's box: paints the lines of its record and forwards the user's scrolling, selecting,
/// keys and menu to SenderTabs.
class SenderBox : public QAbstractScrollArea {
 public:
  SenderBox(SenderTabs& tabs, int index, QWidget* parent);
  /// Shows the record's lines and place anew.
  void Refresh();
  /// The lines in view at the last layout, top to bottom.
  const BoxLayout& Layout() const { return geometry_.Layout(); }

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

  SenderTabs& tabs_;
  int index_;
  BoxGeometry geometry_;
  bool updating_bar_ = false;  // the bar moves because the box did, not the user
};

/// A sender's page: the box over the page, and the find bar under it while it shows. Named as
/// the record's components are.
class SenderPage : public QWidget {
 public:
  SenderPage(SenderTabs& tabs, int index);
  SenderBox* Box() const { return box_; }
  QLineEdit* Find() const { return find_; }
  QLabel* Result() const { return result_; }
  void ShowFindBar(bool visible);
  void SetResult(const std::string& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOut();

  SenderTabs& tabs_;
  int index_;
  SenderBox* box_;
  QLineEdit* find_;
  QLabel* result_;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_SENDER_BOX_H_
