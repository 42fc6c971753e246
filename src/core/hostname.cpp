/*
 * Decides whether a certificate's names cover a host name. dnsname_match splits the presented name
 * into labels and counts the stars in the leftmost label. With no star it compares both names
 * after pytext::lower; otherwise it builds an anchored ICU pattern in which every other label is
 * an escaped literal. match_hostname tries the DNS subjectAltNames and, with `addresses`, compares
 * IP entries by bytes; it tries commonNames only when it collected no name. Every name it tries is
 * kept for the error message.
 */
#include "core/hostname.hpp"

#include <arpa/inet.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstring>

#include "core/pytext.hpp"

namespace kestrum {

CertificateError::~CertificateError() = default;

namespace {

icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// The label as a pattern that matches itself literally.
icu::UnicodeString escaped(const icu::UnicodeString& label) {
  // Puts a backslash before each ASCII character that is not a letter or digit, so "." and "*"
  // become literal; characters from 0x80 up pass through unescaped.
  icu::UnicodeString out;
  for (int32_t i = 0; i < label.length(); ++i) {
    char16_t c = label[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c < 0x80 && !alnum) out.append(u'\\');
    out.append(c);
  }
  return out;
}

bool starts_with_xn(const icu::UnicodeString& s) { return s.startsWith(icu::UnicodeString(u"xn--")); }

// An IPv4 or IPv6 address in binary form; size 0 for anything else.
struct Address {
  unsigned char bytes[16];
  size_t size = 0;
};

Address parse_address(std::string_view text) {
  Address out;
  std::string s(text);
  // inet_pton returns 1 only for a well-formed address, so a DNS name leaves size 0; IPv4 is tried
  // first.
  if (inet_pton(AF_INET, s.c_str(), out.bytes) == 1)
    out.size = 4;
  else if (inet_pton(AF_INET6, s.c_str(), out.bytes) == 1)
    out.size = 16;
  return out;
}

}  // namespace

bool dnsname_match(std::string_view dn, std::string_view hostname, int max_wildcards) {
  if (dn.empty()) return false;
  icu::UnicodeString name = unicode(dn), host = unicode(hostname);
  std::vector<icu::UnicodeString> labels;
  // Splits at each dot and keeps empty labels: "a..b" gives "a", "", "b", and a name without a dot
  // gives one label, so labels[0] always exists.
  for (int32_t start = 0;;) {
    int32_t dot = name.indexOf(u'.', start);
    labels.emplace_back(name, start, (dot < 0 ? name.length() : dot) - start);
    if (dot < 0) break;
    start = dot + 1;
  }
  const icu::UnicodeString& leftmost = labels[0];
  int wildcards = 0;
  for (int32_t i = 0; i < leftmost.length(); ++i) wildcards += leftmost[i] == u'*';
  // Only the leftmost label's stars count: "**.example.com" holds 2 and throws with the default
  // limit of 1.
  if (wildcards > max_wildcards)
    throw CertificateError("too many wildcards in certificate DNS name: " + pytext::repr(dn));
  if (wildcards == 0) return pytext::lower(dn) == pytext::lower(hostname);

  // \A and \z anchor the pattern, so it must match the whole host rather than part of it.
  icu::UnicodeString pattern(u"\\A");
  if (leftmost == icu::UnicodeString(u"*")) {
    pattern.append(u"[^.]+");
  } else if (starts_with_xn(leftmost) || starts_with_xn(host)) {
    // Internationalised labels are never wildcard-expanded.
    pattern.append(escaped(leftmost));
  } else {
    icu::UnicodeString label = escaped(leftmost);
    // "w*" was escaped to "w\*", and that escaped star turns into [^.]*, so the label matches "w"
    // or "www" but never crosses a dot.
    label.findAndReplace(u"\\*", u"[^.]*");
    pattern.append(label);
  }
  for (size_t i = 1; i < labels.size(); ++i) pattern.append(u"\\.").append(escaped(labels[i]));
  pattern.append(u"\\z");

  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(pattern, host, UREGEX_CASE_INSENSITIVE, status);
  if (U_FAILURE(status)) throw RuntimeError("host name pattern failed");
  bool found = matcher.find(status);
  // An ICU error during matching counts as no match.
  return U_SUCCESS(status) && found;
}

void match_hostname(const DecodedCert& cert, std::string_view hostname, bool addresses) {
  if (cert.empty) throw ValueError("empty or no certificate");
  // An address is never matched against DNS names, only against addresses.
  const Address host = addresses ? parse_address(hostname) : Address{};
  std::vector<std::string> names;
  for (const auto& [kind, value] : cert.subject_alt_names) {
    if (kind == "DNS") {
      if (host.size == 0 && dnsname_match(value, hostname)) return;
      // It is kept even when the host is an address, so it still keeps the common name out and
      // shows in the error.
      names.push_back(value);
    } else if (addresses && kind == "IP Address") {
      // The certificate's text may carry blanks around the address.
      std::string_view v = value;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
      const Address ip = parse_address(v);
      // Bytes are compared only when both sizes agree, so an IPv4 host never matches an IPv6
      // entry, and an entry that does not parse never matches.
      if (host.size != 0 && ip.size == host.size && std::memcmp(ip.bytes, host.bytes, host.size) == 0) return;
      names.push_back(value);
    }
  }
  // The common name counts only when the certificate names no host otherwise.
  if (names.empty()) {
    for (const auto& rdn : cert.subject) {
      for (const auto& [attribute, value] : rdn) {
        if (attribute != "commonName") continue;
        if (dnsname_match(value, hostname)) return;
        names.push_back(value);
      }
    }
  }
  // Two or more names give the "either of" message, for example: doesn't match either of 'a', 'b'.
  if (names.size() > 1) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + pytext::repr(names[i]);
    throw CertificateError("hostname " + pytext::repr(hostname) + " doesn't match either of " + list);
  }
  if (names.size() == 1)
    throw CertificateError("hostname " + pytext::repr(hostname) + " doesn't match " + pytext::repr(names[0]));
  throw CertificateError("no appropriate commonName or subjectAltName fields were found");
}

}  // namespace kestrum
