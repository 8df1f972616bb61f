// The desktop application's start and exit, in the order the window and the receiver need, over
// a toolkit's window and loop.
#ifndef TALDRUM_DESKTOP_APPLICATION_H_
#define TALDRUM_DESKTOP_APPLICATION_H_

#include <memory>
#include <string>

#include "core/main_thread.h"
#include "core/taldrum_main.h"
#include "desktop/sender_tabs.h"

namespace taldrum {

/// What the program's start and exit need of a toolkit. Main thread only.
class DesktopToolkit {
 public:
  virtual ~DesktopToolkit() = default;
  /// The hand-over to the main thread that the toolkit's loop runs.
  virtual MainThreadQueue& MainThread() = 0;
  /// Makes the main window, hidden.
  virtual void CreateForm(const std::string& directory) = 0;
  /// The window's sender tabs, while it exists: the display hook's and the forwarding state's.
  virtual SenderTabs& Tabs() = 0;
  /// Shows the window, whose status bar reads `status` (which outlives the window).
  virtual void ShowForm(const TReceiverStatus& status) = 0;
  /// Runs the message loop until the window is closed or a stop is asked for (a signal, the end
  /// of the session); returns the exit code.
  virtual int RunLoop() = 0;
  virtual void DestroyForm() = 0;
  /// The platform's error box.
  virtual void ShowExceptionBox(const std::string& message) = 0;
};

/// The program: the window first, so the receiver starts with the window's display hook and
/// nothing it stores goes unshown; then the receiver; the loop; then the receiver goes (its
/// listener stops, what it received is stored, "Exiting" is written) before the window it shows
/// in; last the tab records. Main thread only.
class DesktopApplication {
 public:
  /// Start, loop, stop; a failure shows the error box and makes the exit code 1.
  int Run(DesktopToolkit& toolkit, const std::string& directory);

  /// The start: the window, the receiver (unless `receiver` is false: the window alone, as the
  /// window tests want it), the window shown. `toolkit` must outlive the next Stop().
  void Start(DesktopToolkit& toolkit, const std::string& directory, bool receiver = true);
  /// The exit: the receiver, then the window with the tab records. Start may follow.
  void Stop();
  /// The exit's first half now, for when the process may end before the loop does (the session
  /// ends, the display is gone). Stop() carries on without it.
  void StopReceiver() { receiver_.reset(); }
  /// Null before the start, without one and after the stop.
  TDataModule_Main* Receiver() const { return receiver_.get(); }

 private:
  DesktopToolkit* toolkit_ = nullptr;  // since the start, until the stop
  std::unique_ptr<TDataModule_Main> receiver_;
  TReceiverStatus status_;  // the receiver's, final once it started; outlives the receiver
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_APPLICATION_H_
