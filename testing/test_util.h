// Small fixtures the tests share: a temporary folder and whole-file reads and writes.
#ifndef TALDRUM_TESTING_TEST_UTIL_H_
#define TALDRUM_TESTING_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_thread.h"

namespace taldrum::testing {

/// A fresh empty folder, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's path, ending with the path separator.
  const std::string& path() const { return path_; }
  /// path() + name.
  std::string operator/(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

/// The whole file, byte for byte; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);
/// Writes `bytes` as the whole file, creating missing folders.
void WriteFileBytes(const std::string& path, std::string_view bytes);
bool FileExists(const std::string& path);

/// The message of the taldrum::Error that `call` threw, or "no error".
std::string ErrorOf(const std::function<void()>& call);

/// The texts of a log's lines (split at CR LF), each without its time stamp.
std::vector<std::string> LogTexts(const std::string& path);

/// Worker threads: runs `work` on the main thread of `queue` and returns once it has run. An
/// exception that `work` throws is rethrown here, on the worker.
void Synchronize(MainThreadQueue& queue, const std::function<void()>& work);

/// Runs the main thread's hand-overs until `done()` holds or `timeout` has passed; returns done().
bool PumpUntil(MainThreadQueue& queue, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Any thread: waits, without running hand-overs, until `done()` holds or `timeout` has passed;
/// returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A UDP port on 0.0.0.0 that was free a moment ago.
int FreeUdpPort();

/// Sends one datagram from `from_ip` (any port) to 127.0.0.1:`port`, or to [::1]:`port` when
/// `from_ip` is an IPv6 address.
void SendDatagram(const std::string& from_ip, int port, std::string_view payload);

/// Holds a UDP port on 0.0.0.0 for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holding() const { return handle_ >= 0; }

 private:
  intptr_t handle_;
};

/// A TCP port on 0.0.0.0 that was free a moment ago.
int FreeTcpPort();

/// Listens on a TCP port of 0.0.0.0 for as long as it lives; `reuse` sets SO_REUSEADDR first.
class TcpPortHolder {
 public:
  explicit TcpPortHolder(int port, bool reuse = false);
  ~TcpPortHolder();
  TcpPortHolder(const TcpPortHolder&) = delete;
  TcpPortHolder& operator=(const TcpPortHolder&) = delete;
  bool holding() const { return handle_ >= 0; }

 private:
  intptr_t handle_;
};

/// A test's TCP sender: a blocking connection from `from_ip` to 127.0.0.1:`port`, or to
/// [::1]:`port` when `from_ip` is an IPv6 address. One thread at a time.
class TcpClient {
 public:
  /// Throws std::runtime_error when it cannot connect.
  TcpClient(const std::string& from_ip, int port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  /// Sends all of `bytes`; false when the connection failed.
  bool Send(std::string_view bytes);
  /// Waits until everything sent is in the receiving socket (acknowledged by the peer's system);
  /// false after `timeout`. Windows has no way to ask; there loopback delivers what send() took
  /// before send() returns, so it returns true at once.
  bool WaitDelivered(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the peer has closed or reset the connection; false after `timeout`. Whatever
  /// the peer sends meanwhile is read and dropped.
  bool WaitClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Ends the connection: with FIN, or with a reset (`reset`), which discards unsent bytes.
  void Close(bool reset = false);

 private:
  intptr_t handle_;
};

/// True when a datagram sent on ::1 to ::1 arrives: the machine has an IPv6 loopback.
bool IPv6LoopbackWorks();

/// True when a datagram that SendDatagram sends from 127.0.0.2 arrives from 127.0.0.2. Wine
/// sends every datagram of a UDP socket bound to a loopback address from 127.0.0.1.
bool SourceAddressesArrive();

/// Makes `path` a file that exists but cannot be opened for reading, for as long as it lives: a
/// link to itself on POSIX, a file held open for exclusive use on Windows.
class UnreadableFile {
 public:
  explicit UnreadableFile(const std::string& path);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;
  /// The system's text for the failed open.
  const std::string& reason() const { return reason_; }

 private:
  intptr_t handle_ = -1;
  std::string reason_;
};

/// A value that one thread sets and others wait on. Not std::atomic's wait: with MinGW's
/// library, which has no futex to wait on, a waiter could miss the notification of a value set
/// while it went to sleep, and a test hung with both of its threads waiting for each other.
template <typename T>
class Watched {
 public:
  explicit Watched(T value = {}) : value_(value) {}

  void Set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = value;
    }
    changed_.notify_all();
  }
  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  /// Waits until `done(value)` holds, and returns that value.
  template <typename Done>
  T WaitUntil(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done(value_); });
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_;
};

}  // namespace taldrum::testing

#endif  // TALDRUM_TESTING_TEST_UTIL_H_
