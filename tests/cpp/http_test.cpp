#include "core/http.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace kestrum;

namespace {

struct BackendCase {
  curl_sslbackend backend;
  const char* ssl_version;
  const char* problem;  // empty: accepted
};

class TlsBackend : public ::testing::TestWithParam<BackendCase> {};

TEST_P(TlsBackend, OnlyTheLibrarysOwnOpenSSL) {
  const BackendCase& c = GetParam();
  EXPECT_EQ(http::tls_backend_problem(c.backend, c.ssl_version, 3), c.problem) << c.ssl_version;
}

INSTANTIATE_TEST_SUITE_P(
    Http, TlsBackend,
    ::testing::Values(
        BackendCase{CURLSSLBACKEND_OPENSSL, "OpenSSL/3.0.19", ""},
        // Several backends built in: the one in use stands outside parentheses.
        BackendCase{CURLSSLBACKEND_OPENSSL, "(GnuTLS/3.7.9) OpenSSL/3.0.19", ""},
        BackendCase{CURLSSLBACKEND_GNUTLS, "GnuTLS/3.7.9", "libcurl does TLS with GnuTLS/3.7.9, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_OPENSSL, "(OpenSSL/3.0.19) GnuTLS/3.7.9",
                    "libcurl does TLS with GnuTLS/3.7.9, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_NSS, "NSS/3.87", "libcurl does TLS with NSS/3.87, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_WOLFSSL, "wolfSSL/5.5.4", "libcurl does TLS with wolfSSL/5.5.4, not with OpenSSL 3"},
        // Other libraries that libcurl reports under OpenSSL's id, and another
        // OpenSSL than the library's own: their objects are not OpenSSL 3's.
        BackendCase{CURLSSLBACKEND_OPENSSL, "OpenSSL/1.1.1w", "libcurl does TLS with OpenSSL/1.1.1w, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_OPENSSL, "BoringSSL", "libcurl does TLS with BoringSSL, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_OPENSSL, "LibreSSL/3.8.2", "libcurl does TLS with LibreSSL/3.8.2, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_OPENSSL, "OpenSSL/30.0.1", "libcurl does TLS with OpenSSL/30.0.1, not with OpenSSL 3"},
        BackendCase{CURLSSLBACKEND_NONE, "", "libcurl has no TLS support"}));

TEST(Http, ThisMachinesLibcurlDoesTlsWithOurOpenSSL) { EXPECT_EQ(http::tls_backend_problem(), ""); }

TEST(Http, RefusedOptionStopsTheRequestBeforeItIsMade) {
  // Nothing listens on port 9: a request that went out would fail to connect.
  http::Request r;
  r.url = "https://127.0.0.1:9/";
  r.protocols = "no-such-scheme";
  r.max_body = 100;
  try {
    http::perform(r);
    FAIL() << "the request was made";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "HTTP client set-up failed: libcurl refused CURLOPT_PROTOCOLS_STR (Unsupported protocol)");
  }
  r.protocols = "https";
  r.verify = http::Verify::kOpenSSL;  // without hooks
  EXPECT_THROW(http::perform(r), RuntimeError);
}

TEST(Http, SocketErrorOfAFailure) {
  const std::string reset = std::strerror(ECONNRESET);
  // The record of the goodbye's broken pipe does not hide the reset reported.
  EXPECT_EQ(http::socket_errno("Recv failure: " + reset, EPIPE), ECONNRESET);
  EXPECT_EQ(http::socket_errno("Send failure: " + std::string(std::strerror(EPIPE)), EPIPE), EPIPE);
  EXPECT_EQ(http::socket_errno("OpenSSL SSL_connect: " + reset + " in connection to 127.0.0.1:4433 ", 0), ECONNRESET);
  // A message that names no error: the record, if any.
  EXPECT_EQ(http::socket_errno("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
                               ECONNREFUSED),
            ECONNREFUSED);
  EXPECT_EQ(http::socket_errno("Empty reply from server", 0), 0);
}

}  // namespace
