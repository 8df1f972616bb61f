// The desktop application's toolkit on Windows: the Win32 message loop and window, and the end
// of the desktop session.
#ifndef TALDRUM_DESKTOP_WIN32_WIN32_DESKTOP_H_
#define TALDRUM_DESKTOP_WIN32_WIN32_DESKTOP_H_

#include <memory>
#include <string>

#include "core/win32_main_thread.h"
#include "desktop/application.h"
#include "desktop/win32/main_form.h"

namespace taldrum {

/// Main thread only.
class Win32Desktop : public DesktopToolkit {
 public:
  explicit Win32Desktop(DesktopApplication& application);

  /// The main window while it exists; null before and after.
  TForm1* Form1() const { return form_.get(); }

  MainThreadQueue& MainThread() override { return queue_; }
  void CreateForm(const std::string& directory) override;
  SenderTabs& Tabs() override { return form_->Tabs(); }
  void ShowForm(const TReceiverStatus& status) override;
  /// Until the window closes, or the session ends (the receiver is stopped before the window
  /// lets the session go on).
  int RunLoop() override;
  void DestroyForm() override { form_.reset(); }
  void ShowExceptionBox(const std::string& message) override;

 private:
  DesktopApplication& application_;
  Win32MainThreadQueue queue_;
  std::unique_ptr<TForm1> form_;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_WIN32_DESKTOP_H_
