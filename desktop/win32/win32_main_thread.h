// The main-thread hand-over on the Win32 message loop.
#ifndef TALDRUM_DESKTOP_WIN32_WIN32_MAIN_THREAD_H_
#define TALDRUM_DESKTOP_WIN32_WIN32_MAIN_THREAD_H_

#include <windows.h>

#include <atomic>

#include "core/main_thread.h"

namespace taldrum {

/// Runs hand-overs from the main thread's message loop: a hand-over posts WM_APP to a hidden
/// message-only window of this queue, so every loop of the thread carries it out, the modal loops
/// of message boxes, menus and window moves included, and the listener thread never touches a
/// control. A message already on its way is not posted again, so a flood costs one message per
/// loop turn. Create and destroy it on the main thread, before and after anything that hands over.
class Win32MainThreadQueue : public MainThreadQueue {
 public:
  Win32MainThreadQueue();
  ~Win32MainThreadQueue() override;

 protected:
  void Notify() override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);

  HWND window_ = nullptr;
  std::atomic<bool> posted_{false};  // a WM_APP is queued and its RunWaiting() has not started
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_WIN32_MAIN_THREAD_H_
