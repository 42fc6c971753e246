// An X.509 certificate held as its DER bytes, with the fields the EBICS code
// reads: version, serial number, validity, public key and SHA-256
// fingerprint. Immutable once made; shared between key objects.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codecs.hpp"
#include "core/datetime.hpp"
#include "ebics/keys/pkey.hpp"

namespace kestrum::ebics {

class X509Cert;
using X509Ptr = std::shared_ptr<const X509Cert>;

class KESTRUM_API X509Cert {
 public:
  // One certificate as PEM or DER. Input that contains "-----BEGIN " is PEM
  // and must start with the certificate's BEGIN line and end with its END
  // line (blanks around allowed); anything else is DER. ValueError for what
  // cannot be read.
  static X509Ptr parse(std::string_view data);
  static X509Ptr from_der(std::string der);

  int version() const { return version_; }  // 1 or 3
  const BIGNUM* serial() const { return serial_.get(); }
  const DateTime& not_before() const { return not_before_; }  // UTC as written, no zone
  const DateTime& not_after() const { return not_after_; }
  const PKeyPtr& public_key() const { return public_key_; }
  const std::string& fingerprint() const { return fingerprint_; }  // 64 lower-case hex digits
  const std::string& der() const { return der_; }
  // PEM text: BEGIN line, Base64 lines of 64 characters, END line, each line
  // ended by a line feed.
  std::string pem() const;
  // "PEM" text or "DER" bytes, by the upper-cased format; ValueError
  // "invalid format '%s'" otherwise.
  std::string export_as(std::string_view format) const;
  // The text form: header, validity and fingerprint, ending with a line feed.
  std::string str() const;
  // The subject's attributes as (long name, value) in order; a name met twice
  // keeps its first position and its last value. Attributes outside the
  // name table are reported under their dotted OID.
  std::vector<std::pair<std::string, std::string>> distinguished_names() const;

 private:
  std::string der_;
  int version_ = 0;
  BigNum serial_;
  DateTime not_before_, not_after_;
  PKeyPtr public_key_;
  std::string fingerprint_;
};

}  // namespace kestrum::ebics
