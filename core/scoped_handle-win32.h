// An owned Windows handle (a file, an event), closed when it goes.
#ifndef TALDRUM_CORE_SCOPED_HANDLE_WIN32_H_
#define TALDRUM_CORE_SCOPED_HANDLE_WIN32_H_

#include <windows.h>

namespace taldrum {

class ScopedHandle {
 public:
  /// Owns `handle`; INVALID_HANDLE_VALUE and null own nothing.
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  /// Closes now; false when the close itself failed (a delayed write error).
  bool Close() {
    const BOOL ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE handle_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_SCOPED_HANDLE_WIN32_H_
