/*
 * In builds without TLS, StartTls throws, so only UDP and TCP forwarding can connect.
 */
#include "core/error.h"
#include "core/forward_tls-posix.h"

namespace taldrum {

std::unique_ptr<ForwardSocket> StartTls(ScopedFd, const std::string&, const ForwardTls&,
                                        std::chrono::milliseconds) {
  throw Error("TLS is not supported in this build");
}

}  // namespace taldrum
