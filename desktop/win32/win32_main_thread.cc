#include "desktop/win32/win32_main_thread.h"

namespace taldrum {

namespace {

constexpr char kClassName[] = "TaldrumMainThreadQueue";

}  // namespace

Win32MainThreadQueue::Win32MainThreadQueue() {
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = ::GetModuleHandleA(nullptr);
  window_class.lpszClassName = kClassName;
  ::RegisterClassA(&window_class);  // fails harmlessly when a former queue registered it
  window_ = ::CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              window_class.hInstance, nullptr);
  ::SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32MainThreadQueue::~Win32MainThreadQueue() {
  // Posted messages die with the window, so none reaches a destroyed queue.
  ::DestroyWindow(window_);
}

void Win32MainThreadQueue::Notify() {
  if (posted_.exchange(true)) return;
  ::PostMessageA(window_, WM_APP, 0, 0);
}

LRESULT CALLBACK Win32MainThreadQueue::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message != WM_APP) return ::DefWindowProcA(window, message, w, l);
  auto* queue = reinterpret_cast<Win32MainThreadQueue*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (queue != nullptr) {
    // Cleared before running: a hand-over that arrives from here on posts anew, and one that
    // arrived before is taken by this RunWaiting().
    queue->posted_ = false;
    queue->RunWaiting();
  }
  return 0;
}

}  // namespace taldrum
