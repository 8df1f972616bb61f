// What the window tests share: the process set-up of qt_test_main.cc and a watcher that reads
// and closes the modal boxes the window shows.
#ifndef TALDRUM_DESKTOP_QT_QT_TEST_UTIL_H_
#define TALDRUM_DESKTOP_QT_QT_TEST_UTIL_H_

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <ostream>
#include <vector>

namespace taldrum::testing {

/// True when the test process runs in a mount namespace of its own, where it may mount a
/// read-only file system without touching the machine's.
bool HasPrivateMounts();

/// A modal box that was shown, as read just before closing it.
struct ShownBox {
  QMessageBox::Icon icon;
  QString title;
  QString text;
};
inline bool operator==(const ShownBox& a, const ShownBox& b) {
  return a.icon == b.icon && a.title == b.title && a.text == b.text;
}
inline void PrintTo(const ShownBox& box, std::ostream* out) {
  *out << "{icon " << box.icon << ", \"" << box.title.toStdString() << "\", \""
       << box.text.toStdString() << "\"}";
}

/// While it lives, closes every message box shortly after it appears and records what it said,
/// so a handler that shows one returns to the test.
class BoxWatcher {
 public:
  BoxWatcher();
  const std::vector<ShownBox>& boxes() const { return boxes_; }
  void clear() { boxes_.clear(); }

 private:
  void Poll();
  QTimer timer_;
  std::vector<ShownBox> boxes_;
};

}  // namespace taldrum::testing

/// Lets GoogleTest print texts of the window.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '{';
  for (const QString& text : list) *out << '"' << text.toStdString() << "\" ";
  *out << '}';
}

#endif  // TALDRUM_DESKTOP_QT_QT_TEST_UTIL_H_
