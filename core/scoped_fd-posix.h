// An owned POSIX file descriptor, closed when it goes.
#ifndef TALDRUM_CORE_SCOPED_FD_POSIX_H_
#define TALDRUM_CORE_SCOPED_FD_POSIX_H_

#include <unistd.h>

#include <utility>

namespace taldrum {

class ScopedFd {
 public:
  /// Owns `fd`; a negative one owns nothing.
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  /// Closes what it owned and takes `other`'s descriptor.
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  /// Closes now and reports close's own failure (a delayed write error).
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_SCOPED_FD_POSIX_H_
