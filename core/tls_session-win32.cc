#include "core/error.h"
#include "core/tls_session.h"

namespace taldrum {

// The Windows build has no TLS port yet: the start-up says so, and UDP and TCP go on.
std::unique_ptr<TlsServer> TlsServer::Create(const TlsSettings&) {
  throw Error("TLS is not supported in this build");
}

}  // namespace taldrum
