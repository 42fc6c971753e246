#include "core/http.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "core/ascii.hpp"
#include "core/exit_gate.hpp"

namespace kestrum::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Room for the body its length announces (up to max_body), taken before it
// arrives: a body of megabytes that grew as it came would be copied whole at
// each growth, in one step of the transfer.
void reserve_for(Response& r, const std::pair<std::string, std::string>& header) {
  if (ascii_lower(header.first) != "content-length" || header.second.empty() || header.second.size() > 18) return;
  size_t length = 0;
  for (char c : header.second) {
    if (c < '0' || c > '9') return;
    length = length * 10 + size_t(c - '0');
  }
  r.body.reserve(std::min(length, r.max_body));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  r->header_bytes += line.size();
  if (line.starts_with("HTTP/")) {
    r->headers.clear();
    r->header_block.clear();
    // "HTTP/1.1 404 Not Found": the text after the code.
    std::string_view rest = trim(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    r->reason = std::string(sp == std::string_view::npos ? std::string_view() : trim(rest.substr(sp + 1)));
    return line.size();
  }
  r->header_block.append(line);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    r->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    reserve_for(*r, r->headers.back());
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  size_t n = size * count;
  if (r->body.size() + n > r->max_body) {
    r->too_large = true;
    return 0;  // ends the transfer
  }
  r->body.append(data, n);
  return n;
}

using Multi = Handle<curl_multi_cleanup>;

// The longest wait for the network between two steps of a transfer.
constexpr int kSliceMs = 100;

// Sets an option; libcurl refusing one (an option this build lacks, a value
// it does not take) stops the request before it is made.
template <class T>
void set(CURL* h, CURLoption option, T value, const char* name) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK)
    throw RuntimeError(std::string("HTTP client set-up failed: libcurl refused ") + name + " (" +
                       curl_easy_strerror(rc) + ")");
}
#define KESTRUM_SET(h, option, value) set(h, option, value, #option)

struct Prereq {
  const TlsHooks* hooks;
  bool refused = false;
};

int on_prereq(void* user, char*, char*, int, int) {
  auto* p = static_cast<Prereq*>(user);
  if (p->hooks->peer_checked && p->hooks->peer_checked(p->hooks->user)) return CURL_PREREQFUNC_OK;
  p->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Body and header bytes moved so far, both ways.
curl_off_t moved(CURL* h, const Response& r) {
  curl_off_t up = 0, down = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
  return up + down + curl_off_t(r.header_bytes);
}

// Runs the transfer on its own multi handle, so that the idle time-out is
// checked when it falls due rather than when libcurl next reports progress
// (about once a second while nothing moves). Each wait for the network is a
// short slice, and a process that is ending parks the thread between two
// steps, never inside libcurl or OpenSSL.
CURLcode run(CURL* h, const Request& req, Outcome& out) {
  Multi multi(curl_multi_init());
  if (!multi) throw RuntimeError("HTTP client not available");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) throw RuntimeError("HTTP client not available");
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() { curl_multi_remove_handle(m, h); }
  } detach{multi.get(), h};

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_move = Clock::now();
  curl_off_t seen = 0;
  for (;;) {
    exit_gate::checkpoint();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw RuntimeError(std::string("HTTP client failed: ") + curl_multi_strerror(mc));
    if (running == 0) break;
    int wait_ms = kSliceMs;
    if (req.idle_timeout) {
      Clock::time_point now = Clock::now();
      curl_off_t n = moved(h, out.response);
      if (n != seen) {
        seen = n;
        last_move = now;
      }
      auto limit = std::chrono::duration<double>(*req.idle_timeout);
      auto left = std::chrono::duration<double, std::milli>(limit - (now - last_move)).count();
      if (left <= 0) {
        out.idle = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      wait_ms = int(std::min(std::ceil(left), double(kSliceMs)));
    }
    {
      exit_gate::SystemWait waiting;
      mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    if (mc != CURLM_OK) throw RuntimeError(std::string("HTTP client failed: ") + curl_multi_strerror(mc));
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
  return CURLE_RECV_ERROR;  // not reached: a finished transfer reports its result
}

}  // namespace

Curl new_handle() {
  static const bool ready = [] {
    // Where libcurl was built with several TLS libraries, OpenSSL; in other
    // builds this changes nothing (tls_backend_problem tells).
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return Curl(ready ? curl_easy_init() : nullptr);
}

std::string tls_backend_problem(curl_sslbackend backend, std::string_view ssl_version, unsigned int openssl_major) {
  // The backend in use: the first name outside parentheses.
  std::string_view in_use;
  while (!ssl_version.empty()) {
    size_t end = ssl_version.find(' ');
    std::string_view token = ssl_version.substr(0, end);
    ssl_version = end == std::string_view::npos ? std::string_view() : ssl_version.substr(end + 1);
    if (!token.empty() && token.front() != '(') {
      in_use = token;
      break;
    }
  }
  if (in_use.empty() || backend == CURLSSLBACKEND_NONE) return "libcurl has no TLS support";
  std::string wanted = "OpenSSL/" + std::to_string(openssl_major) + ".";
  if (backend != CURLSSLBACKEND_OPENSSL || !in_use.starts_with(wanted))
    return "libcurl does TLS with " + std::string(in_use) + ", not with OpenSSL " + std::to_string(openssl_major);
  return {};
}

std::string tls_backend_problem() {
  static const std::string problem = [] {
    Curl h = new_handle();
    if (!h) return std::string("libcurl cannot be set up");
    curl_tlssessioninfo* info = nullptr;
    curl_sslbackend backend = CURLSSLBACKEND_NONE;
    if (curl_easy_getinfo(h.get(), CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info) backend = info->backend;
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return tls_backend_problem(backend, v && v->ssl_version ? v->ssl_version : "", OPENSSL_version_major());
  }();
  return problem;
}

std::string scheme_of(std::string_view url) {
  size_t sep = url.find("://");
  return ascii_lower(url.substr(0, sep == std::string_view::npos ? 0 : sep));
}

int socket_errno(std::string_view message, long recorded) {
  auto quoted = [&](int err) {
    const char* text = std::strerror(err);
    return text && *text && message.find(text) != std::string_view::npos;
  };
  if (recorded > 0 && recorded < INT_MAX && quoted(int(recorded))) return int(recorded);
  for (int err : {ECONNRESET, ECONNABORTED, EPIPE, ETIMEDOUT, ECONNREFUSED, ENETRESET, ENETUNREACH, EHOSTUNREACH,
                  ENETDOWN, EHOSTDOWN, ENOTCONN, ESHUTDOWN})
    if (quoted(err)) return err;
  return recorded > 0 && recorded < INT_MAX ? int(recorded) : 0;
}

Outcome perform(const Request& req) {
  Outcome out(req.max_body);
  if (req.verify == Verify::kOpenSSL) {
    std::string problem = tls_backend_problem();
    if (!problem.empty()) throw RuntimeError(problem);
  }
  Curl handle = new_handle();
  if (!handle) throw RuntimeError("HTTP client not available");
  CURL* h = handle.get();

  char error[CURL_ERROR_SIZE] = {0};
  KESTRUM_SET(h, CURLOPT_ERRORBUFFER, error);
  KESTRUM_SET(h, CURLOPT_URL, req.url.c_str());
  KESTRUM_SET(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  KESTRUM_SET(h, CURLOPT_FOLLOWLOCATION, 0L);
  KESTRUM_SET(h, CURLOPT_FORBID_REUSE, 1L);
  KESTRUM_SET(h, CURLOPT_NOSIGNAL, 1L);
  KESTRUM_SET(h, CURLOPT_HTTP_VERSION, req.http_version);
  KESTRUM_SET(h, CURLOPT_SSLVERSION, req.tls_version);
  KESTRUM_SET(h, CURLOPT_HEADERFUNCTION, on_header);
  KESTRUM_SET(h, CURLOPT_HEADERDATA, &out.response);
  KESTRUM_SET(h, CURLOPT_WRITEFUNCTION, on_body);
  KESTRUM_SET(h, CURLOPT_WRITEDATA, &out.response);
  KESTRUM_SET(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(std::min<size_t>(req.max_body, LLONG_MAX)));

  Prereq prereq{&req.tls};
  switch (req.verify) {
    case Verify::kLibcurl:
      KESTRUM_SET(h, CURLOPT_SSL_VERIFYPEER, 1L);
      KESTRUM_SET(h, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    case Verify::kOpenSSL:
      if (!req.tls.context || !req.tls.peer_checked) throw RuntimeError("TLS verification hooks missing");
      KESTRUM_SET(h, CURLOPT_SSL_VERIFYPEER, 1L);
      // The names are checked by the hooks, inside the handshake.
      KESTRUM_SET(h, CURLOPT_SSL_VERIFYHOST, 0L);
      // The trusted certificates come from the hooks; libcurl reads no file.
      KESTRUM_SET(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      KESTRUM_SET(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      KESTRUM_SET(h, CURLOPT_SSL_CTX_FUNCTION, req.tls.context);
      KESTRUM_SET(h, CURLOPT_SSL_CTX_DATA, req.tls.user);
      KESTRUM_SET(h, CURLOPT_PREREQFUNCTION, on_prereq);
      KESTRUM_SET(h, CURLOPT_PREREQDATA, &prereq);
      break;
    case Verify::kNone:
      KESTRUM_SET(h, CURLOPT_SSL_VERIFYPEER, 0L);
      KESTRUM_SET(h, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
  }

  // Without a limit the connect would still end after libcurl's own default.
  long connect_ms = LONG_MAX / 2;
  if (req.idle_timeout)
    connect_ms = long(std::clamp(std::ceil(*req.idle_timeout * 1000.0), 1.0, double(LONG_MAX / 2)));
  KESTRUM_SET(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (req.total_timeout) KESTRUM_SET(h, CURLOPT_TIMEOUT, *req.total_timeout);

  Slist headers;
  for (const std::string& line : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    if (!headers) headers.reset(next);
  }
  if (headers) KESTRUM_SET(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.post) {
    KESTRUM_SET(h, CURLOPT_POST, 1L);
    KESTRUM_SET(h, CURLOPT_POSTFIELDS, req.post->data());
    KESTRUM_SET(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.post->size()));
  } else {
    KESTRUM_SET(h, CURLOPT_HTTPGET, 1L);
  }

  out.code = run(h, req, out);
  out.unchecked_peer = prereq.refused;
  if (out.code != CURLE_OK) {
    out.message = *error ? std::string(error) : std::string(curl_easy_strerror(out.code));
    long recorded = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &recorded);
    out.socket_errno = socket_errno(out.message, recorded);
  }
  // Before the whole request went out the server cannot have it.
  curl_off_t pretransfer = 0, uploaded = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  out.sent = pretransfer > 0 && (!req.post || size_t(uploaded) >= req.post->size());
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  const char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirect_url = location;
  return out;
}

}  // namespace kestrum::http
