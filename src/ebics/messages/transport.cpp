#include "ebics/messages/transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/codecs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/pytext.hpp"
#include "ebics/keys/ossl.hpp"
#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {

namespace {

constexpr const char* kLogger = "kestrum.ebics";

// What one exchange collects while curl runs it.
struct Exchange {
  std::string host;  // as dialled, without brackets or port
  bool verified = true;
  http::Response response{kMaxResponseBytes};
  // Set by the certificate check: the refusal to report.
  std::optional<std::string> refused;
  bool name_refused = false;  // the host-name test refused (its message stands as is)
  // The time-out applies to every wait: no byte in either direction for
  // that long ends the exchange.
  std::optional<std::chrono::duration<double>> timeout;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool idle = false;
};

int exchange_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->timeout) return 0;
  auto now = std::chrono::steady_clock::now();
  if (received + sent != ex->moved) {
    ex->moved = received + sent;
    ex->last_move = now;
    return 0;
  }
  if (now - ex->last_move < *ex->timeout) return 0;
  ex->idle = true;
  return 1;  // ends the transfer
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
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len < 0) continue;
    out.subject.push_back({{"commonName", std::string(reinterpret_cast<char*>(utf8), size_t(len))}});
    OPENSSL_free(utf8);
  }
  return out;
}

// The chain is checked by OpenSSL against the CA file; the leaf's names by
// the host-name test, inside the handshake, so that a refused server never
// receives the request.
int verify_peer(int preverified, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ex = ssl ? static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchange_index())) : nullptr;
  if (!ex) return 0;
  if (!preverified) {
    if (!ex->refused)
      ex->refused =
          std::string("certificate verify failed: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  try {
    check_peer_name(decode(X509_STORE_CTX_get_current_cert(store)), ex->host);
  } catch (const Error& e) {
    ex->refused = e.what();
    ex->name_refused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

// The trusted certificates of the CA bundle, read once and shared by every
// exchange (reading the bundle costs more than a whole request on
// loopback). Read again only when the file itself changes.
X509_STORE* trust_store() {
  static std::mutex mutex;
  static ossl::X509Store store;
  static std::string path;
  static struct timespec mtime {};
  static off_t size = -1;
  std::lock_guard lock(mutex);
  const std::string& file = default_ca_file();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  if (!store || path != file || st.st_size != size || st.st_mtim.tv_sec != mtime.tv_sec ||
      st.st_mtim.tv_nsec != mtime.tv_nsec) {
    ossl::X509Store fresh(X509_STORE_new());
    if (!fresh || X509_STORE_load_file(fresh.get(), file.c_str()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    store = std::move(fresh);
    path = file;
    size = st.st_size;
    mtime = st.st_mtim;
  }
  X509_STORE_up_ref(store.get());
  return store.get();
}

CURLcode on_ssl_context(CURL*, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  if (!SSL_CTX_set_ex_data(ctx, exchange_index(), user)) return CURLE_SSL_CERTPROBLEM;
  if (X509_STORE* store = trust_store())
    SSL_CTX_set_cert_store(ctx, store);  // takes the reference
  else
    return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_peer);
  return CURLE_OK;
}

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

// The text after the last colon of a TLS error text (all of it without one).
std::string after_last_colon(std::string_view text) {
  size_t colon = text.rfind(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

}  // namespace

void check_peer_name(const DecodedCert& cert, std::string_view host) { match_hostname(cert, host, true); }

HttpResponse urlopen(const std::string& url, std::optional<std::string_view> data, bool verified,
                     std::optional<double> timeout) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) throw ValueError("unknown url type: " + pytext::repr(url));
  std::string scheme = http::scheme_of(url);
  if (scheme != "https") throw URLError("unknown url type: " + scheme);

  http::Curl handle = http::new_handle();
  if (!handle) throw RuntimeError("HTTPS client not available");
  CURL* h = handle.get();

  Exchange ex;
  ex.verified = verified;
  {
    CURLU* parts = curl_url();
    char* host = nullptr;
    if (parts && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      ex.host = host;
      if (ex.host.size() >= 2 && ex.host.front() == '[' && ex.host.back() == ']')
        ex.host = ex.host.substr(1, ex.host.size() - 2);
    }
    curl_free(host);
    curl_url_cleanup(parts);
  }

  if (verified && default_ca_file().empty()) throw RuntimeError("no CA bundle to verify the bank's server with");
  if (!verified)
    log::warning(kLogger, "TLS certificate and host name of %s are not verified", {without_credentials(url)});

  char error[CURL_ERROR_SIZE] = {0};
  http::Slist headers;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  http::collect(h, ex.response);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kMaxResponseBytes));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (verified) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The names are checked by verify_peer, with the messages of the host's
    // own test; curl's check would only repeat it.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // The CA bundle's store is set by on_ssl_context; curl reads no file.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Without a limit the connect would still end after curl's own default.
  long connect_ms = LONG_MAX / 2;
  if (timeout) {
    double t = std::max(*timeout, 0.001);
    connect_ms = long(std::min(std::ceil(t * 1000.0), double(LONG_MAX / 2)));
    ex.timeout = std::chrono::duration<double>(t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (data) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: text/xml"));
    // No "Expect: 100-continue" round trip before the body.
    if (headers) curl_slist_append(headers.get(), "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  std::string text = *error ? std::string(error) : std::string(curl_easy_strerror(rc));

  if (ex.response.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw ValueError("response too large");
  if (ex.idle && rc == CURLE_ABORTED_BY_CALLBACK) rc = CURLE_OPERATION_TIMEDOUT;
  if (verified && ex.refused) {
    if (ex.name_refused) throw CertificateError(*ex.refused);
    throw CertificateError(after_last_colon(*ex.refused));
  }
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_COULDNT_RESOLVE_HOST: throw URLError(text, URLError::kUnresolved, EAI_NONAME);
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
      if (err)
        throw URLError(std::strerror(int(err)), err == ECONNREFUSED ? URLError::kRefused : URLError::kOther, int(err));
      throw URLError(text, URLError::kOther);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      // Before the whole request was sent the bank cannot have it: the
      // request did not get through. After that the answer is late.
      curl_off_t pretransfer = 0, uploaded = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      bool sent = pretransfer > 0 && (!data || size_t(uploaded) >= data->size());
      if (sent) throw TimeoutError("The read operation timed out");
      throw URLError("timed out", URLError::kTimeout);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      if (verified) throw CertificateError(after_last_colon(text));
      throw URLError(text, URLError::kTls);
    default: {
      long err = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
      throw URLError(text, URLError::kOther, int(err));
    }
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw HTTPError(url, status, ex.response.reason, std::move(ex.response.header_block), std::move(ex.response.body));
  return HttpResponse{int(status), std::move(ex.response.headers), std::move(ex.response.body)};
}

}  // namespace kestrum::ebics
