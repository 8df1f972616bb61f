// TLS over a forwarding connection already made, with Schannel (forward_tls-win32.cc).
#ifndef TALDRUM_CORE_FORWARD_TLS_WIN32_H_
#define TALDRUM_CORE_FORWARD_TLS_WIN32_H_

#include <chrono>
#include <memory>
#include <string>

#include "core/forward_socket.h"
#include "core/winsock-win32.h"

namespace taldrum {

/// Completes a TLS handshake on the connected, non-blocking `socket` within `timeout`, checking
/// the server's certificate against `tls.ca` (the system's roots when empty) and, unless told
/// not to, its name against `host`; shows the certificate `tls.cert_thumbprint` names to a server
/// that asks. Throws Error("TLS: <reason>").
std::unique_ptr<ForwardSocket> StartTls(ScopedSocket socket, const std::string& host,
                                        const ForwardTls& tls, std::chrono::milliseconds timeout);

}  // namespace taldrum

#endif  // TALDRUM_CORE_FORWARD_TLS_WIN32_H_
