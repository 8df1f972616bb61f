// The Windows build's TLS port: it does not serve, and says so where the admin looks.
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/tls_session.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

TEST(TlsSessionWin32Test, CreatingAServerSaysTlsIsNotSupported) {
  TlsSettings settings;
  settings.cert_file = "C:\\taldrum\\taldrum.crt";
  settings.key_file = "C:\\taldrum\\taldrum.key";
  EXPECT_EQ(testing::ErrorOf([&] { TlsServer::Create(settings); }),
            "TLS is not supported in this build");
}

}  // namespace
}  // namespace taldrum
