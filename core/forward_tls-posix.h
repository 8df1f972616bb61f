// TLS over a forwarding connection already made (forward_tls-openssl.cc).
#ifndef TALDRUM_CORE_FORWARD_TLS_POSIX_H_
#define TALDRUM_CORE_FORWARD_TLS_POSIX_H_

#include <chrono>
#include <memory>
#include <string>

#include "core/forward_socket.h"
#include "core/scoped_fd-posix.h"

namespace taldrum {

/// Completes a TLS handshake on the connected, non-blocking `fd` within `timeout`, checking the
/// server's certificate against `tls.ca` and, unless told not to, its name against `host`.
/// Throws Error("TLS: <reason>").
std::unique_ptr<ForwardSocket> StartTls(ScopedFd fd, const std::string& host, const ForwardTls& tls,
                                        std::chrono::milliseconds timeout);

}  // namespace taldrum

#endif  // TALDRUM_CORE_FORWARD_TLS_POSIX_H_
