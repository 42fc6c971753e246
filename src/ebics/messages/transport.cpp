#include "ebics/messages/transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/ascii.hpp"
#include "core/exit_gate.hpp"
#include "core/fork_safe_mutex.hpp"
#include "core/handle.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/pytext.hpp"
#include "core/read_file.hpp"
#include "ebics/keys/ossl.hpp"
#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {

namespace {

constexpr const char* kLogger = "kestrum.ebics";

// What the certificate check of one exchange works with and finds.
struct Exchange {
  std::string host;        // as dialled, without brackets or port
  ossl::X509Store trusted;  // the CA bundle's certificates
  // Set by the certificate check: the refusal to report.
  std::optional<std::string> refused;
  bool peer_checked = false;  // the leaf's chain and names passed
};

int exchange_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The certificate's names in the form the host-name test reads.
DecodedCert decode(X509* cert) {
  DecodedCert out;
  out.empty = false;
  ossl::GeneralNames names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      out.subject_alt_names.emplace_back("DNS", std::string(reinterpret_cast<const char*>(s->data), size_t(s->length)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {0};
      int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
      if (family && inet_ntop(family, ip->data, text, sizeof text))
        out.subject_alt_names.emplace_back("IP Address", text);
    }
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = 0; subject && i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    if (std::optional<std::string> name = ossl::utf8(X509_NAME_ENTRY_get_data(entry)))
      out.subject.push_back({{"commonName", std::move(*name)}});
  }
  return out;
}

// The chain is checked by OpenSSL against the CA bundle; the leaf's names by
// the host-name test, inside the handshake, so that a refused server never
// receives the request.
int verify_peer(int preverified, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ex = ssl ? static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchange_index())) : nullptr;
  if (!ex) return 0;
  if (!preverified) {
    if (!ex->refused) ex->refused = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  try {
    check_peer_name(decode(X509_STORE_CTX_get_current_cert(store)), ex->host);
  } catch (const Error& e) {
    ex->refused = e.what();
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  ex->peer_checked = true;
  return 1;
}

void free_infos(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
using InfoStack = Handle<free_infos>;

// The trusted certificates of the CA bundle, read once and shared by every
// exchange (reading the bundle costs more than a whole request on
// loopback). Read again only when the file itself changes. OSError (with
// the file name) when it cannot be read, RuntimeError when it holds no
// certificate. The file is read and parsed outside the mutex, which a fork
// takes: a read may wait on its disk or pipe for as long as they like, and
// the fork must not wait for that. Two threads that find it changed may both
// read it; the last one's store is kept.
ForkSafeMutex trust_store_mutex;

struct TrustStore {
  ossl::X509Store store;
  std::string path;
  struct timespec mtime {};
  off_t size = -1;

  bool holds(const std::string& file, const struct stat& st) const {
    return store && path == file && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
           st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
};

ossl::X509Store shared_reference(X509_STORE* store) {
  X509_STORE_up_ref(store);
  return ossl::X509Store(store);
}

// The bundle is read a part of some kilobytes at a time, each part ending
// with a block's END line, with a checkpoint between: a fork or the
// process's exit waits for a part, not for hundreds of certificates.
constexpr size_t kBundlePart = 32 * 1024;

// The end of the part of `pem` that starts at `at`.
size_t part_end(std::string_view pem, size_t at) {
  if (pem.size() - at <= kBundlePart) return pem.size();
  const size_t end_line = pem.find("-----END ", at + kBundlePart);
  const size_t line_end = end_line == std::string_view::npos ? end_line : pem.find('\n', end_line);
  return line_end == std::string_view::npos ? pem.size() : line_end + 1;
}

ossl::X509Store read_trust_store(const std::string& file) {
  std::string pem = read_file(file);
  if (pem.size() > size_t(INT_MAX)) pem.resize(INT_MAX);
  ossl::X509Store fresh(X509_STORE_new());
  if (!fresh) throw std::bad_alloc();
  int count = 0;
  bool complete = true;
  for (size_t at = 0; complete && at < pem.size();) {
    const size_t end = part_end(pem, at);
    ossl::Bio bio(BIO_new_mem_buf(pem.data() + at, int(end - at)));
    if (!bio) throw std::bad_alloc();
    InfoStack infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      if (info->x509 && X509_STORE_add_cert(fresh.get(), info->x509) == 1) ++count;
      if (info->crl && X509_STORE_add_crl(fresh.get(), info->crl) == 1) ++count;
    }
    complete = infos != nullptr;
    at = end;
    exit_gate::checkpoint();
  }
  ERR_clear_error();
  if (!complete || count == 0) throw RuntimeError("CA bundle holds no certificate: " + pytext::repr(file));
  return fresh;
}

ossl::X509Store trust_store(const std::string& file) {
  static TrustStore* kept = new TrustStore;  // lives as long as the process: exchanges may outlast exit
  struct stat st {};
  {
    exit_gate::SystemWait in_system;
    if (::stat(file.c_str(), &st) != 0) throw_errno(file);
  }
  {
    std::lock_guard lock(trust_store_mutex);
    if (kept->holds(file, st)) return shared_reference(kept->store.get());
  }
  // Stamped with what was seen before the read: a change meanwhile is read
  // again by the next exchange.
  ossl::X509Store fresh = read_trust_store(file);
  std::lock_guard lock(trust_store_mutex);
  kept->store = std::move(fresh);
  kept->path = file;
  kept->size = st.st_size;
  kept->mtime = st.st_mtim;
  return shared_reference(kept->store.get());
}

CURLcode on_ssl_context(CURL*, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  auto* ex = static_cast<Exchange*>(user);
  if (!SSL_CTX_set_ex_data(ctx, exchange_index(), ex)) return CURLE_SSL_CERTPROBLEM;
  // One reference for each context: libcurl may make more than one.
  if (X509_STORE_up_ref(ex->trusted.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(ctx, ex->trusted.get());  // takes that reference
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_peer);
  return CURLE_OK;
}

bool peer_was_checked(void* user) { return static_cast<Exchange*>(user)->peer_checked; }

// A URL as it may be logged: without the user name and password that its
// authority may carry.
std::string without_credentials(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = std::string_view(url).substr(start, end - start).rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The reason of a failed TLS handshake as libcurl words it: the text after
// the last colon (all of it without one), without the address libcurl may
// append.
std::string tls_reason(std::string_view text) {
  size_t to = text.rfind(" in connection to ");
  if (to != std::string_view::npos) text = text.substr(0, to);
  size_t colon = text.rfind(':');
  return std::string(trim(colon == std::string_view::npos ? text : text.substr(colon + 1)));
}

// A connection the server closed in the middle of the handshake: OpenSSL
// reads an end of file where the protocol wants more.
bool closed_in_handshake(const http::Outcome& o) {
  if (o.code != CURLE_SSL_CONNECT_ERROR || o.socket_errno) return false;
  const std::string text = ascii_lower(o.message);
  return text.find("ssl_error_syscall") != std::string::npos || text.find("unexpected eof") != std::string::npos;
}

// The error of an exchange that did not complete, in the kinds Python's
// urlopen raises.
[[noreturn]] void raise_failure(const http::Outcome& o, const Exchange& ex, bool verified) {
  const std::string text(trim(o.message));
  if (o.response.too_large || o.code == CURLE_FILESIZE_EXCEEDED) throw ValueError("response too large");
  if (verified && ex.refused) throw CertificateError(*ex.refused);
  if (verified && o.unchecked_peer) throw CertificateError("the server's certificate was not checked");
  switch (o.code) {
    case CURLE_COULDNT_RESOLVE_HOST: throw URLError(text, URLError::kUnresolved, EAI_NONAME);
    case CURLE_COULDNT_CONNECT:
      if (o.socket_errno)
        throw URLError(std::strerror(o.socket_errno),
                       o.socket_errno == ECONNREFUSED ? URLError::kRefused : URLError::kOther, o.socket_errno);
      throw URLError(text, URLError::kOther);
    case CURLE_OPERATION_TIMEDOUT:
      // Before the whole request was sent the bank cannot have it: the
      // request did not get through. After that the answer is late.
      if (o.sent) throw TimeoutError("The read operation timed out");
      throw URLError("timed out", URLError::kTimeout);
    default: break;
  }
  // A reset or other socket failure, whenever it came: the socket's error,
  // with its own text.
  if (o.socket_errno) throw URLError(std::strerror(o.socket_errno), URLError::kOther, o.socket_errno);
  if (o.code == CURLE_GOT_NOTHING)
    throw URLError("Remote end closed connection without response", URLError::kRemoteDisconnected);
  if (closed_in_handshake(o))
    throw URLError("[SSL: UNEXPECTED_EOF_WHILE_READING] EOF occurred in violation of protocol", URLError::kTlsEof);
  switch (o.code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      // A failure inside the TLS protocol: on the verified path a
      // certificate error, as the handler of the verified opener reports it.
      if (verified) throw CertificateError(tls_reason(text));
      throw URLError(text, URLError::kTls);
    default: throw URLError(text, URLError::kOther);
  }
}

}  // namespace

void check_peer_name(const DecodedCert& cert, std::string_view host) { match_hostname(cert, host, true); }

HttpResponse urlopen(const std::string& url, std::optional<std::string_view> data, bool verified,
                     std::optional<double> timeout) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) throw ValueError("unknown url type: " + pytext::repr(url));
  std::string scheme = http::scheme_of(url);
  if (scheme != "https") throw URLError("unknown url type: " + scheme);

  Exchange ex;
  {
    Handle<curl_url_cleanup> parts(curl_url());
    char* host = nullptr;
    const bool found = parts && curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                       curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    Handle<curl_free, char> owned(host);
    if (found) {
      ex.host = host;
      if (ex.host.size() >= 2 && ex.host.front() == '[' && ex.host.back() == ']')
        ex.host = ex.host.substr(1, ex.host.size() - 2);
    }
  }

  http::Request req;
  req.url = url;
  req.protocols = "https";
  req.http_version = CURL_HTTP_VERSION_1_1;
  req.tls_version = CURL_SSLVERSION_TLSv1_2;
  req.max_body = kMaxResponseBytes;
  if (timeout) req.idle_timeout = std::max(*timeout, 0.001);
  if (data) {
    req.post = *data;
    // No "Expect: 100-continue" round trip before the body.
    req.headers = {"Content-Type: text/xml", "Expect:"};
  }
  if (verified) {
    const std::string& ca_file = default_ca_file();
    if (ca_file.empty()) throw RuntimeError("no CA bundle to verify the bank's server with");
    ex.trusted = trust_store(ca_file);
    req.verify = http::Verify::kOpenSSL;
    req.tls = {on_ssl_context, peer_was_checked, &ex};
  } else {
    req.verify = http::Verify::kNone;
    log::warning(kLogger, "TLS certificate and host name of %s are not verified", {without_credentials(url)});
  }

  http::Outcome o = http::perform(req);
  if (o.code != CURLE_OK) raise_failure(o, ex, verified);
  if (o.status < 200 || o.status > 299)
    throw HTTPError(url, o.status, o.response.reason, std::move(o.response.header_block), std::move(o.response.body));
  return HttpResponse{int(o.status), std::move(o.response.headers), std::move(o.response.body)};
}

void transport_testing::hold_ca_bundle(const std::function<void()>& while_held) {
  std::lock_guard lock(trust_store_mutex);
  while_held();
}

}  // namespace kestrum::ebics
