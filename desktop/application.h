// The desktop application's start and exit, in the order the window and the receiver need, over
// a toolkit's window and loop.
#ifndef TALDRUM_DESKTOP_APPLICATION_H_
#define TALDRUM_DESKTOP_APPLICATION_H_

#include <memory>
#include <string>

#include "core/main_thread.h"
#include "core/taldrum_main.h"

namespace taldrum {

/// What the program's start and exit need of a toolkit. Main thread only.
class DesktopToolkit {
 public:
  virtual ~DesktopToolkit() = default;
  /// The hand-over to the main thread that the toolkit's loop runs.
  virtual MainThreadQueue& MainThread() = 0;
  /// Makes the main window, hidden; its creation installs the display hook.
  virtual void CreateForm(const std::string& directory) = 0;
  /// Shows the window, whose status bar reads `status` (which outlives the window).
  virtual void ShowForm(const TReceiverStatus& status) = 0;
  /// Runs the message loop until the window is closed or a stop is asked for (a signal, the end
  /// of the session); returns the exit code.
  virtual int RunLoop() = 0;
  virtual void DestroyForm() = 0;
  /// Shows the forwarding's state after the counts in the status bar's second panel.
  virtual void ShowForwardState(const std::string& state) = 0;
  /// The platform's error box.
  virtual void ShowExceptionBox(const std::string& message) = 0;
};

/// The program: the window first, so the hook is in place before the receiver can hand anything
/// over; then the receiver; the loop; then the receiver goes (its listener stops, what it received
/// is stored, "Exiting" is written) before the window it shows in; last the tab records.
class DesktopApplication {
 public:
  int Run(DesktopToolkit& toolkit, const std::string& directory);

  /// Main thread, while Run() runs: the exit's first half now, for when the process may end
  /// before the loop does (the session ends, the display is gone). Run() carries on without it.
  void StopReceiver() { receiver_.reset(); }

 private:
  std::unique_ptr<TDataModule_Main> receiver_;
  TReceiverStatus status_;  // the receiver's, final once it started; outlives the receiver

};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_APPLICATION_H_
