// The desktop application's toolkit on Linux: Qt's loop and window, and the stops that come from
// outside: SIGTERM, SIGINT and SIGHUP, and the end of the X connection.
#ifndef TALDRUM_DESKTOP_QT_QT_DESKTOP_H_
#define TALDRUM_DESKTOP_QT_QT_DESKTOP_H_

#include <memory>
#include <string>

#include "desktop/application.h"
#include "desktop/qt/main_form.h"
#include "desktop/qt/qt_main_thread.h"

namespace taldrum {

/// Needs the QApplication made. Main thread only.
class QtDesktop : public DesktopToolkit {
 public:
  explicit QtDesktop(DesktopApplication& application) : application_(application) {}

  /// From here on a stop signal waits for the loop instead of ending the process unannounced;
  /// the program's, once, before its start.
  static void CatchStopSignals();

  /// The main window while it exists; null before and after.
  TForm1* Form1() const { return form_.get(); }

  MainThreadQueue& MainThread() override { return queue_; }
  void CreateForm(const std::string& directory) override;
  SenderTabs& Tabs() override { return form_->Tabs(); }
  void ShowForm(const TReceiverStatus& status) override;
  /// Until the window closes or a stop signal comes. Should the X connection end, Qt ends the
  /// process from inside the loop; the receiver is stopped on the way out all the same.
  int RunLoop() override;
  void DestroyForm() override { form_.reset(); }
  void ShowExceptionBox(const std::string& message) override;

 private:
  DesktopApplication& application_;
  QtMainThreadQueue queue_;
  std::unique_ptr<TForm1> form_;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_QT_DESKTOP_H_
