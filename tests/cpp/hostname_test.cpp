/*
 * Checks hostname matching against certificate names through two functions: dnsname_match compares
 * one certificate DNS name with a hostname, and match_hostname goes through a DecodedCert's
 * subjectAltName entries and, when none is of type "DNS", the subject's commonName values,
 * throwing on a mismatch. The parameterised cases cover the wildcard rules, and the plain tests
 * cover the error messages, the choice between name sources and the optional counting of address
 * entries.
 */
#include "core/hostname.hpp"

#include <gtest/gtest.h>

using namespace kestrum;

namespace {

struct MatchCase {
  const char* dn;
  const char* hostname;
  bool matches;
};

class DnsNameMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(DnsNameMatch, FollowsTheWildcardRules) {
  auto c = GetParam();
  EXPECT_EQ(dnsname_match(c.dn, c.hostname), c.matches) << c.dn << " vs " << c.hostname;
}

// A wildcard counts only in the leftmost label and stands for exactly one label, so "*.*.c" and
// "a.*.c" match only a literal star; "+" and "(" are taken literally, and a label beginning "xn--"
// gets no partial wildcard.
INSTANTIATE_TEST_SUITE_P(
    Hostname, DnsNameMatch,
    ::testing::Values(MatchCase{"*.b.c", "a.b.c", true}, MatchCase{"*.b.c", "A.B.C", true},
                      MatchCase{"*.b.c", "b.c", false}, MatchCase{"*.b.c", "x.a.b.c", false},
                      MatchCase{"w*.b.c", "w.b.c", true}, MatchCase{"w*.b.c", "wxy.b.c", true},
                      MatchCase{"w*.b.c", "x.b.c", false}, MatchCase{"*", "a", true}, MatchCase{"*", "a.b", false},
                      MatchCase{"*.*.c", "a.*.c", true}, MatchCase{"*.*.c", "a.b.c", false},
                      MatchCase{"a.*.c", "A.*.C", true}, MatchCase{"a.*.c", "a.b.c", false},
                      MatchCase{"xn--a*.b.c", "xn--a*.b.c", true}, MatchCase{"xn--a*.b.c", "xn--ab.b.c", false},
                      MatchCase{"*.b.c", "xn--a.b.c", true},  // a whole-label wildcard may stand for an A-label
                      MatchCase{"", "", false}, MatchCase{"b.c.", "b.c", false}, MatchCase{"a+b.c", "a+b.c", true},
                      MatchCase{"a*(.c", "ax(.c", true}, MatchCase{"a*(.c", "ax.c", false}));

}  // namespace

TEST(Hostname, TooManyWildcardsInTheLeftmostLabel) {
  for (const char* dn : {"**.b.c", "*a*.b.c"}) {
    try {
      dnsname_match(dn, "a.b.c");
      FAIL() << dn;
    } catch (const CertificateError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("too many wildcards in certificate DNS name: '") + dn + "'");
    }
  }
  // A third argument of 2 lets two stars pass, yet "**.b.c" still needs a label in the hostname
  // for the wildcard to stand for.
  EXPECT_TRUE(dnsname_match("*a*.b.c", "xay.b.c", 2));
  EXPECT_FALSE(dnsname_match("**.b.c", "b.c", 2));
}

TEST(Hostname, MatchHostnamePrefersDnsNamesOverTheCommonName) {
  // The only subjectAltName entry is not of type "DNS", so the commonName decides.
  DecodedCert ip_only{false, {{"", ""}}, {{{"commonName", "a.b.c"}}}};
  EXPECT_NO_THROW(match_hostname(ip_only, "a.b.c"));

  DecodedCert dns_and_cn{false, {{"DNS", "x.b.c"}}, {{{"commonName", "a.b.c"}}}};
  try {
    match_hostname(dns_and_cn, "a.b.c");
    FAIL();
  } catch (const CertificateError& e) { EXPECT_STREQ(e.what(), "hostname 'a.b.c' doesn't match 'x.b.c'"); }

  // With no subjectAltName entries, every commonName across the subject's sets is tried and the
  // error lists them all; the empty pair shows that other keys are passed over.
  DecodedCert several{false, {}, {{{"commonName", "x.b.c"}}, {{"", ""}, {"commonName", "y.b.c"}}}};
  try {
    match_hostname(several, "a.b.c");
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_STREQ(e.what(), "hostname 'a.b.c' doesn't match either of 'x.b.c', 'y.b.c'");
  }
  several.subject.push_back({{"commonName", "*.b.c"}});
  EXPECT_NO_THROW(match_hostname(several, "a.b.c"));
}

TEST(Hostname, MatchHostnameFaults) {
  try {
    match_hostname(DecodedCert{}, "a");
    FAIL();
  } catch (const CertificateError&) {
    // Catching CertificateError first tells a plain ValueError apart from it.
    FAIL() << "an empty certificate is a plain ValueError";
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "empty or no certificate"); }
  try {
    match_hostname(DecodedCert{false, {}, {}}, "a");
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_STREQ(e.what(), "no appropriate commonName or subjectAltName fields were found");
  }
  // A wildcard fault ends the check even when a later name would match.
  DecodedCert bad_first{false, {{"DNS", "**.b.c"}, {"DNS", "a.b.c"}}, {}};
  EXPECT_THROW(match_hostname(bad_first, "a.b.c"), CertificateError);
}

TEST(Hostname, AddressEntriesCountOnlyWhenAskedFor) {
  // The fallback check passes over "IP Address" entries, so the common name
  // decides; the transport's form counts them as names of the certificate.
  DecodedCert cert{false, {{"IP Address", "10.0.0.1"}}, {{{"commonName", "a.b.c"}}}};
  EXPECT_NO_THROW(match_hostname(cert, "a.b.c"));
  try {
    match_hostname(cert, "a.b.c", true);
    FAIL();
  } catch (const CertificateError& e) { EXPECT_STREQ(e.what(), "hostname 'a.b.c' doesn't match '10.0.0.1'"); }
  EXPECT_NO_THROW(match_hostname(cert, "10.0.0.1", true));
  EXPECT_THROW(match_hostname(cert, "10.0.0.1"), CertificateError);
}
