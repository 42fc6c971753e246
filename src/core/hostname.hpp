// Whether a server certificate names the host a client meant to reach
// (RFC 6125 6.4.3 wildcards, left-most label only). The HTTPS transport
// calls it after the handshake; the package root offers it to Python's ssl
// module where that module has no check of its own.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kestrum {

// A certificate that does not name the host (a ValueError kind).
class KESTRUM_API CertificateError : public ValueError {
 public:
  using ValueError::ValueError;
  ~CertificateError() override;
};

// The two fields of a decoded peer certificate the check reads.
struct DecodedCert {
  bool empty = true;                                                      // no fields at all
  std::vector<std::pair<std::string, std::string>> subject_alt_names;     // (kind, value)
  std::vector<std::vector<std::pair<std::string, std::string>>> subject;  // RDNs of (name, value)
};

// True when the presented name dn matches hostname. CertificateError when the
// left-most label of dn holds more than max_wildcards "*".
KESTRUM_API bool dnsname_match(std::string_view dn, std::string_view hostname, int max_wildcards = 1);

// Returns normally when a "DNS" subjectAltName (or, without any, a subject
// commonName) matches; else CertificateError naming what was found.
// ValueError "empty or no certificate" for an empty certificate.
//
// With `addresses`, "IP Address" entries take part as Python's own ssl
// module treats them: a host given as an IPv4 or IPv6 address is compared
// with them by value (and never with a "DNS" entry), and they count as names
// of the certificate, so that one of them also keeps the common name out.
// Without, they are passed over, as the fallback check installed into that
// module always did.
KESTRUM_API void match_hostname(const DecodedCert& cert, std::string_view hostname, bool addresses = false);

}  // namespace kestrum
