// The libcurl layer both HTTP clients of the library stand on (the EBICS
// transport and the rate download): one function makes and runs a request,
// setting every option and refusing to go on when libcurl refuses one. Each
// client keeps its own verification, limits, error kinds and messages.
//
//   http::Request r;
//   r.url = "https://bank.example/ebics";
//   r.post = body;
//   r.headers = {"Content-Type: text/xml"};
//   r.idle_timeout = 30.0;
//   http::Outcome o = http::perform(r);   // o.code, o.status, o.response.body
#pragma once
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/handle.hpp"

namespace kestrum::http {

using Curl = Handle<curl_easy_cleanup>;
using Slist = Handle<curl_slist_free_all>;

// A new easy handle; null when libcurl cannot be set up or has no memory.
// libcurl is set up once per process, with OpenSSL as its TLS library where
// it offers a choice.
KESTRUM_API Curl new_handle();

// Empty when libcurl does TLS with the OpenSSL the library itself uses (the
// verifying transport hands libcurl's OpenSSL objects to its own OpenSSL
// code); else what is wrong, naming the TLS library libcurl reports.
KESTRUM_API std::string tls_backend_problem();
// The decision, from what libcurl reports: the backend's id, its version
// text (curl_version_info's ssl_version; in a build with several backends,
// the ones not in use stand in parentheses) and the major version of the
// OpenSSL this library runs with.
KESTRUM_API std::string tls_backend_problem(curl_sslbackend backend, std::string_view ssl_version,
                                            unsigned int openssl_major);

// The scheme of a URL in lower case: the text before "://"; empty when there
// is none.
KESTRUM_API std::string scheme_of(std::string_view url);

// One response. A new status line (after an interim 1xx answer) starts the
// headers afresh, so that they are those of the final answer.
struct Response {
  explicit Response(size_t max_body) : max_body(max_body) {}
  size_t max_body;
  std::string reason;                                        // of the status line, blanks around it dropped
  std::string header_block;                                  // the header lines as received
  std::vector<std::pair<std::string, std::string>> headers;  // (name, value), blanks around each dropped
  std::string body;
  bool too_large = false;   // the body would have passed max_body: the transfer was ended
  size_t header_bytes = 0;  // all header bytes received, interim answers included
};

// How the server's certificate chain and name are checked.
enum class Verify {
  kLibcurl,  // by libcurl, against its default CA certificates
  kOpenSSL,  // by the caller's OpenSSL hooks (Request::tls)
  kNone,     // not at all
};

// The caller's part of a verified handshake (Verify::kOpenSSL).
struct TlsHooks {
  // Prepares each connection's OpenSSL context (an SSL_CTX*): trusted
  // certificates and the verify callback. Anything but CURLE_OK ends the
  // exchange before the handshake.
  CURLcode (*context)(CURL* handle, void* ssl_ctx, void* user) = nullptr;
  // Asked after the handshake, before the request goes out: whether the
  // peer was checked. When not, the request is not sent.
  bool (*peer_checked)(void* user) = nullptr;
  void* user = nullptr;
};

struct Request {
  std::string url;
  std::string protocols = "https";           // the schemes libcurl may use, comma-separated
  std::optional<std::string_view> post;      // a POST with these bytes; none: a GET
  std::vector<std::string> headers;          // "Name: value" lines ("Name:" removes libcurl's own)
  size_t max_body = 0;                       // a longer body ends the exchange (Response::too_large)
  Verify verify = Verify::kLibcurl;
  TlsHooks tls;                              // Verify::kOpenSSL only
  long http_version = CURL_HTTP_VERSION_NONE;  // libcurl's choice unless set
  long tls_version = CURL_SSLVERSION_DEFAULT;  // the lowest TLS version taken
  // No byte received or sent for this many seconds ends the exchange; it
  // also bounds the connect with its TLS handshake. None: no limit.
  std::optional<double> idle_timeout;
  // The whole exchange may take this many seconds. None: no limit.
  std::optional<long> total_timeout;
};

struct Outcome {
  explicit Outcome(size_t max_body) : response(max_body) {}
  CURLcode code = CURLE_OK;  // CURLE_OPERATION_TIMEDOUT when idle
  std::string message;       // libcurl's text of the failure
  int socket_errno = 0;      // the socket error behind the failure, when there is one
  bool idle = false;         // ended by idle_timeout
  bool unchecked_peer = false;  // TlsHooks::peer_checked said no: nothing was sent
  bool sent = false;         // the whole request went out
  long status = 0;           // the HTTP status of the answer
  std::string redirect_url;  // where a redirect answer points
  Response response;
};

// Runs one request on a new connection (never reused), following no
// redirect. RuntimeError when libcurl cannot be set up, refuses an option or
// (with Verify::kOpenSSL) does not do TLS with the library's OpenSSL: the
// request is then not made. Network failures come back in the outcome.
KESTRUM_API Outcome perform(const Request& request);

// The socket error behind a failure libcurl reports as `message`: the errno
// it recorded (`recorded`, CURLINFO_OS_ERRNO) when the message names that
// error, else the network error whose text the message quotes, else the
// recorded one (0: none). libcurl's record may belong to a later step:
// closing a connection the peer reset records the broken pipe of the
// goodbye.
KESTRUM_API int socket_errno(std::string_view message, long recorded);

}  // namespace kestrum::http
