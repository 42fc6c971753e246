// The HTTPS transport of the EBICS side: one request, one connection.
//
//   HttpResponse r = urlopen(bank_url, request_bytes, /*verified=*/true, 30.0);
//
// A request with a body is a POST with Content-Type "text/xml"; without one
// a GET. By default the server's chain must verify against the CA bundle
// located when the module was loaded (default_ca_file()) and the certificate
// must name the host dialled; the request is not sent otherwise. The server
// name is sent (SNI), TLS 1.2 or later is required, redirects are not
// followed and only https URLs are taken. `timeout` (seconds, none: no
// limit) bounds the connect (TLS handshake included) and every wait for
// data afterwards, not the exchange as a whole.
//
// Failures, in the kinds Python's urlopen raises: CertificateError (a
// certificate that fails verification: chain, dates, host name; on the
// verified path also another failure inside the TLS protocol), HTTPError
// (an answer with a status outside 2xx), URLError (unknown host, refused,
// connect time-out, a scheme other than https, a connection reset at any
// point with the socket's errno, one the server closed in the handshake or
// before answering), TimeoutError (the request went out but the answer did
// not come in time), ValueError "response too large" (a body over
// kMaxResponseBytes) and ValueError "unknown url type: ..." for text that
// is no URL. A CA bundle that cannot be read is an OSError naming it, one
// without certificates a RuntimeError; nothing is sent then.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/hostname.hpp"

namespace kestrum::ebics {

inline constexpr size_t kMaxResponseBytes = size_t(64) << 20;

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Blocks for the whole exchange and reads no Python object: callers that
// hold the GIL release it around the call. An unverified request
// logs a WARNING each time.
KESTRUM_API HttpResponse urlopen(const std::string& url, std::optional<std::string_view> data = std::nullopt,
                                 bool verified = true, std::optional<double> timeout = std::nullopt);

// The host-name test made after the handshake, with the certificate's
// subject alternative names and subject as the TLS layer decodes them: an
// IP address is compared with the "IP Address" entries, any other host with
// the "DNS" entries (or, when there is none, the subject's common names).
// CertificateError naming what was found otherwise. It is match_hostname
// with addresses taken into account.
KESTRUM_API void check_peer_name(const DecodedCert& cert, std::string_view host);

namespace transport_testing {
// Runs `while_held` holding the lock of the CA bundle read last. For tests
// only.
KESTRUM_API void hold_ca_bundle(const std::function<void()>& while_held);
}  // namespace transport_testing

}  // namespace kestrum::ebics
