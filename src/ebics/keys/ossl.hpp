// Owning handles of the OpenSSL objects the key code uses, and the one place
// that turns OpenSSL's error queue into text.
#pragma once
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/handle.hpp"

namespace kestrum::ebics::ossl {

using Pkey = Handle<EVP_PKEY_free>;
using PkeyCtx = Handle<EVP_PKEY_CTX_free>;
using MdCtx = Handle<EVP_MD_CTX_free>;
using CipherCtx = Handle<EVP_CIPHER_CTX_free>;
using Cipher = Handle<EVP_CIPHER_free>;
using Bio = Handle<BIO_free_all>;
using X509Ptr = Handle<X509_free>;
using X509Store = Handle<X509_STORE_free>;
using X509Req = Handle<X509_REQ_free>;
using X509Name = Handle<X509_NAME_free>;
using X509Sig = Handle<X509_SIG_free>;
using P8Info = Handle<PKCS8_PRIV_KEY_INFO_free>;
using Asn1Object = Handle<ASN1_OBJECT_free>;
using Asn1Integer = Handle<ASN1_INTEGER_free>;
using Asn1OctetString = Handle<ASN1_OCTET_STRING_free>;
using Asn1BitString = Handle<ASN1_BIT_STRING_free>;
using BasicConstraints = Handle<BASIC_CONSTRAINTS_free>;
using AuthorityKeyId = Handle<AUTHORITY_KEYID_free>;
using GeneralNames = Handle<GENERAL_NAMES_free>;
using ParamBld = Handle<OSSL_PARAM_BLD_free>;
using Params = Handle<OSSL_PARAM_free>;
using LibCtx = Handle<OSSL_LIB_CTX_free>;
using Provider = Handle<OSSL_PROVIDER_unload>;

// A read-only memory BIO over bytes that outlive it.
Bio mem_reader(std::string_view data);
// An empty, growing memory BIO.
Bio mem_writer();
// The bytes written to a memory BIO so far.
std::string_view contents(BIO* bio);

// The string as UTF-8; none when OpenSSL cannot convert it (its error stays
// queued).
std::optional<std::string> utf8(const ASN1_STRING* s);

// The reason text of the most recent OpenSSL error (empty when none); clears
// the queue.
std::string last_error();
// Drops whatever the queue holds.
void clear_errors();

// A library context with the default and the legacy provider, for reading key
// files encrypted with ciphers that OpenSSL 3 keeps out of the default set
// (single DES, RC2...). Made for one read and freed with it, so the legacy
// ciphers never become available to anything else in the process.
class LegacyContext {
 public:
  LegacyContext();
  OSSL_LIB_CTX* get() const { return ctx_.get(); }

 private:
  LibCtx ctx_;
  Provider default_, legacy_;
};

}  // namespace kestrum::ebics::ossl
