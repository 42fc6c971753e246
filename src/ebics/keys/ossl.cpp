#include "ebics/keys/ossl.hpp"

#include <openssl/err.h>

#include "core/codecs.hpp"
#include "core/errors.hpp"

namespace kestrum::ebics::ossl {

Bio mem_reader(std::string_view data) {
  Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

Bio mem_writer() {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) throw std::bad_alloc();
  return bio;
}

std::string_view contents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return {data, n > 0 ? static_cast<size_t>(n) : 0};
}

std::optional<std::string> utf8(const ASN1_STRING* s) {
  unsigned char* raw = nullptr;
  int n = ASN1_STRING_to_UTF8(&raw, s);
  if (n < 0) return std::nullopt;
  OpenSSLMemory<unsigned char> text(raw);
  return std::string(reinterpret_cast<const char*>(text.get()), static_cast<size_t>(n));
}

std::string last_error() {
  unsigned long code = 0, e;
  while ((e = ERR_get_error()) != 0) code = e;
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

void clear_errors() { ERR_clear_error(); }

LegacyContext::LegacyContext() : ctx_(OSSL_LIB_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  default_.reset(OSSL_PROVIDER_load(ctx_.get(), "default"));
  legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
  clear_errors();
}

}  // namespace kestrum::ebics::ossl
