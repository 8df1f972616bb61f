// A real rsyslog as the central server that forwarding tests send to: started and stopped by the
// test, listening with imtcp and imudp on loopback ports of its own, writing every message's raw
// bytes as one line to a file.
#ifndef TALDRUM_TESTING_CENTRAL_SYSLOG_POSIX_H_
#define TALDRUM_TESTING_CENTRAL_SYSLOG_POSIX_H_

#include <sys/types.h>

#include <map>
#include <string>

namespace taldrum::testing {

class CentralSyslog {
 public:
  /// The path of rsyslogd; "" when it is not installed.
  static std::string Program();

  /// Picks free ports and writes the configuration below `folder` (ends with "/"); does not start.
  explicit CentralSyslog(const std::string& folder);
  /// Stops the server when it runs.
  ~CentralSyslog();
  CentralSyslog(const CentralSyslog&) = delete;
  CentralSyslog& operator=(const CentralSyslog&) = delete;

  /// Starts rsyslogd and waits until its TCP port answers. Throws std::runtime_error.
  void Start();
  /// Stops it (SIGTERM) and waits until it has ended.
  void Stop();

  int tcp_port() const { return tcp_port_; }
  int udp_port() const { return udp_port_; }
  /// Every line received so far (rsyslog writes a control byte as "#ooo").
  std::string Received() const;
  /// How often each number n arrived in a line ending with " n".
  std::map<long, int> Numbers() const;

 private:
  std::string folder_;
  int tcp_port_ = 0;
  int udp_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace taldrum::testing

#endif  // TALDRUM_TESTING_CENTRAL_SYSLOG_POSIX_H_
