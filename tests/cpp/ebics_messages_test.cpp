// The EBICS request documents, their authentication signature, the
// electronic signature document and the sending of a request against a
// scripted bank.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unicode/regex.h>

#include <deque>
#include <random>
#include <regex>
#include <set>

#include "core/log.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/errors.hpp"
#include "ebics/messages/order_params.hpp"
#include "ebics/messages/requests.hpp"
#include "ebics/messages/signature.hpp"
#include "ebics/setup/setup.hpp"
#include "ebics_messages_fixture.hpp"
#include "xml/path.hpp"

namespace kestrum::ebics {
namespace {

using testing::Answer;
using testing::FakeClient;
using testing::schema_for;
using testing::signed_answer;
using testing::test_key;

// Every call yields a fresh client, so field changes made in one test or loop pass never reach
// another. The version is set before any request is built from the client.
std::shared_ptr<FakeClient> client(std::string version = "H004") {
  auto c = std::make_shared<FakeClient>();
  c->version_ = std::move(version);
  return c;
}

// Returns the raw 32 bytes, not hex or Base64. Callers feed it to b64encode, or pass it as a
// digest to a key's verify.
std::string sha256(std::string_view data) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// Keeps a request alive until the end of the test program, so that elements
// read from it in one expression stay valid.
const EbicsRequest& kept(EbicsRequest r) {
  static std::deque<EbicsRequest> all;
  return all.emplace_back(std::move(r));
}

// The local names of the elements marked authenticate="true", in document order.
std::vector<std::string> marked_names(xml::Element root) {
  std::vector<std::string> out;
  auto visit = [&](auto& self, xml::Element e) -> void {
    if (e.attr("authenticate") == "true") out.emplace_back(e.local_name());
    for (xml::Element c : e.children()) self(self, c);
  };
  visit(visit, root);
  return out;
}

// A key starting with "@" becomes an attribute and "#text" becomes the element's text. The
// OrderParams test reads CountryCode back as an attribute of FileFormat.
const xml::Dict kFulParams = xml::Dict::parse(R"({"FileFormat": {"@CountryCode": "DE", "#text": "pain.001.001.03"}})");
const xml::Dict kDateRange = xml::Dict::parse(R"({"DateRange": {"Start": "2018-01-01", "End": "2018-01-31"}})");

// Every kind of request, with its optional parts or without them.
EbicsRequest make(RequestKind kind, std::shared_ptr<FakeClient> c, bool full) {
  if (full) c->system = "SYSTEM01";
  // One packed payload serves as the order data, and for H3K also as the signature data.
  std::string packed = pack("<order/>");
  switch (kind) {
    case RequestKind::kHev: return EbicsRequest::hev(c);
    case RequestKind::kUnsecured:  // the order id that each version's client gives
      return EbicsRequest::unsecured(c, "INI", packed, c->version_ == "H003" ? "A001" : "");
    case RequestKind::kUnsigned: return EbicsRequest::unsigned_request(c, "H3K", packed, packed);
    case RequestKind::kNoPubKeyDigests: return EbicsRequest::no_pub_key_digests(c, "HPB");
    case RequestKind::kUploadInit:
      return full ? EbicsRequest::upload_init(c, "FUL", "0123456789abcdef", 2, packed, kFulParams, "A002")
                  : EbicsRequest::upload_init(c, "CCT", "0123456789abcdef", 0, packed);
    case RequestKind::kUploadTransfer:
      return EbicsRequest::upload_transfer(c, "0123456789ABCDEF0123456789ABCDEF", packed, 1, full);
    case RequestKind::kDownloadInit:
      return full ? EbicsRequest::download_init(c, "STA", kDateRange) : EbicsRequest::download_init(c, "HAA");
    case RequestKind::kDownloadTransfer:
      return EbicsRequest::download_transfer(c, "0123456789ABCDEF0123456789ABCDEF", "2", full ? "2" : "3");
    case RequestKind::kDownloadReceipt:
      return EbicsRequest::download_receipt(c, "0123456789ABCDEF0123456789ABCDEF", full ? "0" : "1");
  }
  // Reached only for a value outside the enumerators handled above.
  throw std::logic_error("kind");
}

const RequestKind kAllKinds[] = {
    RequestKind::kHev,
    RequestKind::kUnsecured,
    RequestKind::kUnsigned,
    RequestKind::kNoPubKeyDigests,
    RequestKind::kUploadInit,
    RequestKind::kUploadTransfer,
    RequestKind::kDownloadInit,
    RequestKind::kDownloadTransfer,
    RequestKind::kDownloadReceipt,
};

// --- the documents against the protocol's schemas ---------------------------

class SchemaValid : public ::testing::TestWithParam<std::tuple<RequestKind, std::string, bool>> {};

// Nine kinds times two versions times the full flag gives 36 cases. H3K under H003 is skipped. HEV
// is checked against the H000 schema whatever the version. Both the compact and the prettified
// renderings must validate.
TEST_P(SchemaValid, RenderedRequestValidates) {
  auto [kind, version, full] = GetParam();
  if (kind == RequestKind::kUnsigned && version == "H003") GTEST_SKIP() << "H3K exists from H004 on";
  EbicsRequest r = make(kind, client(version), full);
  const auto& schema = schema_for(kind == RequestKind::kHev ? "H000" : version);
  // schema_for has already recorded a failure naming the file. The assertion stops here so that
  // validate's "not loaded" text is not reported again.
  ASSERT_TRUE(schema.loaded());
  EXPECT_EQ(schema.validate(r.render()), "");
  EXPECT_EQ(schema.validate(r.render(true)), "");
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, SchemaValid,
                         ::testing::Combine(::testing::ValuesIn(kAllKinds), ::testing::Values("H003", "H004"),
                                            ::testing::Bool()));

// Runs once with each signature version. The order data ends in CRLF, so the validated document
// comes from data that still has line breaks.
TEST(SignatureDocument, ValidatesAgainstTheSignatureSchema) {
  for (const char* version : {"A005", "A006"}) {
    auto c = client();
    c->user_keys['A'] = test_key(std::string(version) + " user");
    xml::Document es = user_signature_data(*c, "order data\r\n");
    EXPECT_EQ(schema_for("S001").validate(xml::render(es.root())), "") << version;
  }
}

// --- the frame --------------------------------------------------------------

TEST(RequestFrame, VersionsDifferOnlyInNamespaceAndVersion) {
  // Blanks what legitimately differs between the two versions. The random nonce, the timestamp and
  // the transaction key text are emptied, so "<Nonce>…</Nonce>" becomes "<Nonce></Nonce>". The INI
  // order id that only H003 gets is dropped, and the namespace URI and Version attribute are
  // renamed. Everything else must match byte for byte.
  auto text_of = [](const std::string& version, RequestKind kind) {
    EbicsRequest r = make(kind, client(version), true);
    std::string s = xml::render(r.xml());
    s = std::regex_replace(s, std::regex("<(Nonce|Timestamp|TransactionKey)>[^<]*"), "<$1>");
    s = std::regex_replace(s, std::regex("<OrderID>A001</OrderID>"), "");  // given under H003 only
    s = std::regex_replace(s, std::regex(R"(urn:org:ebics:H004|http://www\.ebics\.org/H003)"), "NS");
    return std::regex_replace(s, std::regex(R"(Version="H00[34]")"), "Version=\"V\"");
  };
  for (RequestKind kind : kAllKinds) EXPECT_EQ(text_of("H003", kind), text_of("H004", kind));

  // HEV keeps its own H000 namespace even for an H003 client, with no attributes and exactly one
  // child.
  EbicsRequest hev = EbicsRequest::hev(client("H003"));
  EXPECT_EQ(hev.xml().tag(), "{http://www.ebics.org/H000}ebicsHEVRequest");
  EXPECT_TRUE(hev.xml().attrs().empty());
  EXPECT_EQ(hev.xml().child_count(), 1u);
  // Arbitrary strings for the transaction id and data still build a document in the H004
  // namespace.
  EXPECT_EQ(EbicsRequest::upload_transfer(client(), "T", "D", 1, true).xml().tag(), "{urn:org:ebics:H004}ebicsRequest");
}

TEST(RequestFrame, AuthSignatureSlotAndMarkedElements) {
  struct Case {
    RequestKind kind;
    bool slot;
    std::vector<std::string> marked;
  };
  // The slot is an empty AuthSignature as the second child of the root. HEV, INI and H3K have
  // none. Marked names are listed in document order.
  const Case cases[] = {
      {RequestKind::kHev, false, {}},
      {RequestKind::kUnsecured, false, {"header"}},
      {RequestKind::kUnsigned, false, {"header", "SignatureData"}},
      {RequestKind::kNoPubKeyDigests, true, {"header"}},
      {RequestKind::kUploadInit, true, {"header", "DataEncryptionInfo", "SignatureData"}},
      {RequestKind::kUploadTransfer, true, {"header"}},
      {RequestKind::kDownloadInit, true, {"header"}},
      {RequestKind::kDownloadTransfer, true, {"header"}},
      {RequestKind::kDownloadReceipt, true, {"header", "TransferReceipt"}},
  };
  for (const Case& c : cases) {
    EbicsRequest r = make(c.kind, client(), false);
    // Indexing past the last child gives an element that tests false, and the && keeps local_name
    // from being read on it.
    xml::Element second = r.xml()[1];
    EXPECT_EQ(second && second.local_name() == "AuthSignature", c.slot) << int(c.kind);
    // Before render, the slot holds no SignedInfo or SignatureValue.
    if (c.slot) { EXPECT_EQ(second.child_count(), 0u); }
    EXPECT_EQ(marked_names(r.xml()), c.marked) << int(c.kind);
  }
}

// SystemID appears only when the client has one, and then directly before Product. Product text
// and its Language "de" are present in every one of these documents either way.
TEST(RequestFrame, OptionalElementsOnlyWhenSet) {
  for (bool full : {false, true}) {
    for (RequestKind kind : {RequestKind::kUnsecured, RequestKind::kNoPubKeyDigests, RequestKind::kUploadInit,
                             RequestKind::kDownloadInit, RequestKind::kUnsigned}) {
      EbicsRequest r = make(kind, client(), full);
      xml::Element st = r.xml().find("header/static");
      xml::Element system = st.find("SystemID");
      EXPECT_EQ(bool(system), full) << int(kind);
      if (full) {
        EXPECT_EQ(system.text(), "SYSTEM01");
        EXPECT_EQ(system.next_sibling().local_name(), "Product");
      }
      EXPECT_EQ(st.find("Product").text(), product_name());
      EXPECT_EQ(st.find("Product").attr("Language"), "de");
    }
    // kept holds both requests until the end, because the list stores only pointers. An order id
    // is written only when one is given: "A001" to HIA, or "A002" in make's full upload. It is
    // followed directly by OrderAttribute.
    for (const EbicsRequest* r : {&kept(EbicsRequest::unsecured(client(), "HIA", "d", full ? "A001" : "")),
                                  &kept(make(RequestKind::kUploadInit, client(), full))}) {
      xml::Element id = r->xml().find("header/static/OrderDetails/OrderID");
      EXPECT_EQ(bool(id), full);
      if (full) { EXPECT_EQ(id.next_sibling().local_name(), "OrderAttribute"); }
    }
  }
}

// HEV and the receipt build without any user data, while HPB fails at construction with
// AttributeError.
TEST(RequestFrame, UserDataAndBankKeysAreRequired) {
  auto no_user = client();
  no_user->has_user = false;
  EXPECT_NO_THROW(EbicsRequest::hev(no_user));
  EXPECT_THROW(EbicsRequest::no_pub_key_digests(no_user, "HPB"), AttributeError);
  EXPECT_NO_THROW(EbicsRequest::download_receipt(no_user, "T", "0"));

  auto one_key = client();
  one_key->bank_keys.erase('E');
  // The unary plus turns each captureless lambda into a function pointer, so both share one type
  // in the initializer list. Either init request fails with the same message when the E key is
  // missing.
  for (auto build : {+[](ClientContextPtr c) { EbicsRequest::download_init(c, "STA"); },
                     +[](ClientContextPtr c) { EbicsRequest::upload_init(c, "CCT", "k", 1, "s"); }}) {
    try {
      build(one_key);
      FAIL();
    } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "Bank public keys missing (call HPB first)"); }
  }
  // A transfer request builds without the bank's E key.
  EXPECT_NO_THROW(EbicsRequest::download_transfer(one_key, "T", "2", "2"));
  // An unknown protocol version is refused when the request is built, as a KeyError.
  auto unknown = client("H005");
  EXPECT_THROW(EbicsRequest::unsecured(unknown, "INI", "d"), KeyError);
}

// --- upload and download documents ----------------------------------------------

TEST(UploadInit, OrderAttributeFollowsSegmentsAndApproval) {
  struct Case {
    long long segments;
    bool manual;
    const char* attribute;
  };
  // With zero segments the attribute is UZHNN whatever the approval setting. With segments, manual
  // approval gives DZHNN and otherwise OZHNN. NumSegments is written as given, including 0.
  for (Case c : {Case{0, true, "UZHNN"}, Case{0, false, "UZHNN"}, Case{3, true, "DZHNN"}, Case{3, false, "OZHNN"}}) {
    auto cl = client();
    cl->manual = c.manual;
    EbicsRequest r = EbicsRequest::upload_init(cl, "CCT", "0123456789abcdef", c.segments, "sig");
    xml::Element st = r.xml().find("header/static");
    EXPECT_EQ(st.find("OrderDetails/OrderAttribute").text(), c.attribute);
    EXPECT_EQ(st.find("NumSegments").text(), std::to_string(c.segments));
  }
}

// The bank digests come in X then E order, and E's digest appears again as EncryptionPubKeyDigest.
// The transaction key is encrypted to the bank's E key. test_key returns the full pair, so it can
// decrypt back to the 16 characters passed in.
TEST(UploadInit, BankKeysAndTransactionKey) {
  auto c = client();
  EbicsRequest r = EbicsRequest::upload_init(c, "CCT", "0123456789abcdef", 1, "SIGDATA");
  const EbicsKeyPtr& x = test_key("X002 bank");
  const EbicsKeyPtr& e = test_key("E002 bank");
  xml::Element digests = r.xml().find("header/static/BankPubKeyDigests");
  EXPECT_EQ(digests[0].text(), x->hash().base64);
  EXPECT_EQ(digests[0].attr("Version"), "X002");
  EXPECT_EQ(digests[1].text(), e->hash().base64);
  EXPECT_EQ(digests[1].attr("Algorithm"), "http://www.w3.org/2001/04/xmlenc#sha256");
  xml::Element info = r.xml().find("body/DataTransfer/DataEncryptionInfo");
  EXPECT_EQ(info.find("EncryptionPubKeyDigest").text(), e->hash().base64);
  EXPECT_EQ(e->decrypt(*info.find("TransactionKey").text()).view(), "0123456789abcdef");
  EXPECT_EQ(r.xml().find("body/DataTransfer/SignatureData").text(), "SIGDATA");
  EXPECT_EQ(r.xml().find("header/mutable/TransactionPhase").text(), "Initialisation");
}

// Two requests in each of three rounds gives six. A set of size six shows that every nonce was
// distinct. The nonce must be 32 uppercase hex digits, and the timestamp must be whole seconds in
// UTC.
TEST(InitRequests, NonceAndTimestampPerRequest) {
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    std::vector<EbicsRequest> built;
    built.push_back(EbicsRequest::download_init(client(), "STA"));
    built.push_back(EbicsRequest::no_pub_key_digests(client(), "HPB"));
    for (const EbicsRequest& r : built) {
      std::string n = *r.xml().find("header/static/Nonce").text();
      EXPECT_TRUE(std::regex_match(n, std::regex("[0-9A-F]{32}")));
      nonces.insert(n);
      EXPECT_TRUE(std::regex_match(*r.xml().find("header/static/Timestamp").text(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    }
  }
  EXPECT_EQ(nonces.size(), 6u);
}

TEST(OrderParams, ElementNamedByStyle) {
  // Overrides the style for two order types only. Every other type falls through to the base
  // class.
  struct Styled : FakeClient {
    std::string order_params_style(std::string_view t) const override {
      if (t == "XYZ") return "Generic";
      if (t == "ABC") return "Standard";
      return FakeClient::order_params_style(t);
    }
  };
  auto c = std::make_shared<Styled>();
  // The request is taken by value and kept, so the returned last child of OrderDetails outlives
  // the temporary.
  auto last_of = [](EbicsRequest r) { return kept(std::move(r)).xml().find("header/static/OrderDetails")[-1]; };
  struct Case {
    const char* order_type;
    const char* element;
  };
  // Lowercase "fdl" gets the standard element, so the lookup is case-sensitive. "ABC" shows that a
  // style of "Standard" from the client is honoured.
  for (Case k :
       {Case{"STA", "StandardOrderParams"}, Case{"FDL", "FDLOrderParams"}, Case{"HVE", "HVEOrderParams"},
        Case{"fdl", "StandardOrderParams"}, Case{"XYZ", "GenericOrderParams"}, Case{"ABC", "StandardOrderParams"}}) {
    EXPECT_EQ(last_of(EbicsRequest::download_init(c, k.order_type)).local_name(), k.element) << k.order_type;
    EXPECT_EQ(last_of(EbicsRequest::upload_init(c, k.order_type, "k", 1, "s")).local_name(), k.element);
  }
  // An empty object still yields the parameters element, with no children and no text.
  xml::Element empty = last_of(EbicsRequest::download_init(c, "STA", xml::Dict::object()));
  EXPECT_EQ(empty.child_count(), 0u);
  EXPECT_FALSE(empty.text());
  xml::Element range = last_of(EbicsRequest::download_init(c, "STA", kDateRange)).find("DateRange");
  EXPECT_EQ(range[0].local_name(), "Start");
  EXPECT_EQ(range[0].text(), "2018-01-01");
  EXPECT_EQ(range[1].text(), "2018-01-31");
  xml::Element ful = last_of(EbicsRequest::upload_init(c, "FUL", "k", 1, "s", kFulParams));
  EXPECT_EQ(ful.local_name(), "FULOrderParams");
  EXPECT_EQ(ful.find("FileFormat").attr("CountryCode"), "DE");
  EXPECT_EQ(ful.find("FileFormat").ns_uri(), "urn:org:ebics:H004");

  std::vector<std::string> table;
  // Eight order types, each with a style equal to its own name, listed in this order.
  for (auto& s : distinct_order_params()) table.push_back(std::string(s.order_type) + "=" + s.style);
  EXPECT_EQ(table, (std::vector<std::string>{"FUL=FUL", "FDL=FDL", "HVU=HVU", "HVD=HVD", "HVZ=HVZ", "HVT=HVT",
                                             "HVE=HVE", "HVS=HVS"}));
}

TEST(TransferRequests, SegmentsAndReceipts) {
  struct Case {
    const char* seg;
    const char* total;
    const char* last;
  };
  // Whether a segment is last is decided numerically: segment "2" of total "02" is last, and 2 of
  // 3 is not.
  for (Case k : {Case{"2", "3", "false"}, Case{"3", "3", "true"}, Case{"2", "02", "true"}}) {
    xml::Element seg = kept(EbicsRequest::download_transfer(client(), "TID", k.seg, k.total))
                           .xml()
                           .find("header/mutable/SegmentNumber");
    EXPECT_EQ(seg.text(), k.seg);
    EXPECT_EQ(seg.attr("lastSegment"), k.last);
  }
  EbicsRequest down = EbicsRequest::download_transfer(client(), "TID", "2", "3");
  // A download transfer request carries an empty body.
  EXPECT_EQ(down.xml().find("body").child_count(), 0u);
  EXPECT_EQ(down.xml().find("header/static/TransactionID").text(), "TID");

  // For uploads, lastSegment mirrors the flag passed in.
  for (bool last : {true, false}) {
    xml::Element seg = kept(EbicsRequest::upload_transfer(client(), "TID", "DATA", 1, last))
                           .xml()
                           .find("header/mutable/SegmentNumber");
    EXPECT_EQ(seg.text(), "1");
    EXPECT_EQ(seg.attr("lastSegment"), last ? "true" : "false");
  }
  for (const char* code : {"0", "1"}) {
    EbicsRequest r = EbicsRequest::download_receipt(client(), "TID", code);
    EXPECT_EQ(r.xml().find("body/TransferReceipt/ReceiptCode").text(), code);
    EXPECT_EQ(r.xml().find("header/mutable/TransactionPhase").text(), "Receipt");
  }
}

// --- the authentication signature -----------------------------------------------

TEST(AuthSignature, DigestAndSignatureCoverTheMarkedElements) {
  // Three slotted kinds, in compact and prettified form. The digest is recomputed from the parsed
  // bytes as sent, so pretty-printing must happen before digesting. The signature must verify
  // under the user's X002 public half over the canonical SignedInfo.
  for (bool prettify : {false, true}) {
    for (RequestKind kind : {RequestKind::kNoPubKeyDigests, RequestKind::kUploadInit, RequestKind::kDownloadReceipt}) {
      EbicsRequest r = make(kind, client(), true);
      std::string bytes = r.render(prettify);
      // The declaration uses single quotes and lowercase utf-8.
      EXPECT_TRUE(bytes.starts_with("<?xml version='1.0' encoding='utf-8'?>")) << bytes.substr(0, 60);
      EXPECT_NE(bytes.find("<ds:SignedInfo>"), std::string::npos);
      xml::Document sent = xml::Document::parse(bytes);
      std::string joined;
      auto visit = [&](auto& self, xml::Element e) -> void {
        if (e.attr("authenticate") == "true") joined += xml::c14n(e);
        for (xml::Element c : e.children()) self(self, c);
      };
      visit(visit, sent.root());
      EXPECT_EQ(sent.root().find("AuthSignature/SignedInfo/Reference/DigestValue").text(), b64encode(sha256(joined)));
      xml::Element info = sent.root().find("AuthSignature/SignedInfo");
      std::string signature = *sent.root().find("AuthSignature/SignatureValue").text();
      EXPECT_TRUE(testing::public_half(test_key("X002 user"))->verify(xml::c14n(info), signature));
      // Indentation is two spaces per level: the header at depth one, DigestValue at depth four
      // with eight spaces.
      if (prettify) {
        EXPECT_NE(bytes.find("\n  <header"), std::string::npos);
        EXPECT_NE(bytes.find("\n        <ds:DigestValue>"), std::string::npos);
      } else {
        // The search starts three characters past "?>", skipping that marker and the line break
        // after the declaration, so any other ">\n<" means the compact form was indented.
        EXPECT_EQ(bytes.find(">\n<", bytes.find("?>") + 3), std::string::npos);
      }
    }
  }
}

// Inclusive canonicalisation copies the declarations in scope onto the header, the default
// namespace and ds, ahead of its own authenticate attribute.
TEST(AuthSignature, CanonicalHeaderCarriesInheritedNamespaces) {
  EbicsRequest r = make(RequestKind::kDownloadInit, client(), false);
  std::string canonical = xml::c14n(xml::Document::parse(r.render()).root().find("header"));
  EXPECT_TRUE(canonical.starts_with(
      "<header xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" authenticate=\"true\">"))
      << canonical.substr(0, 120);
}

// The slot is filled only once. Rendering again repeats the bytes and leaves exactly SignedInfo
// and SignatureValue, not a second pair.
TEST(AuthSignature, RenderingAgainGivesTheSameBytes) {
  EbicsRequest r = make(RequestKind::kUploadTransfer, client(), false);
  std::string first = r.render();
  EXPECT_EQ(r.render(), first);
  EXPECT_EQ(r.xml().find("AuthSignature").child_count(), 2u);
}

// With every user key removed, the unslotted documents still render, with no SignedInfo, and match
// a plain render of their tree. HPB fails with KeyError only at render, because signing happens
// there and not at construction.
TEST(AuthSignature, DocumentsWithoutSlotReadNoKey) {
  auto c = client();
  c->user_keys.clear();
  for (RequestKind kind : {RequestKind::kHev, RequestKind::kUnsecured, RequestKind::kUnsigned}) {
    EbicsRequest r = make(kind, c, false);
    std::string bytes = r.render();
    EXPECT_EQ(bytes.find("SignedInfo"), std::string::npos);
    EXPECT_EQ(bytes, xml::render(r.xml()));
  }
  EbicsRequest hpb = make(RequestKind::kNoPubKeyDigests, c, false);
  EXPECT_THROW(hpb.render(), KeyError);
}

// --- the electronic signature ---------------------------------------------------

TEST(SignatureDocument, ContentAndLineBreakRule) {
  // Reads back the SignatureValue that user_signature_data computes for the given data, optionally
  // marked as prehashed.
  auto c = client();
  c->user_keys['A'] = test_key("A005 user");
  auto value = [&](std::string_view data, bool prehashed = false) {
    return *user_signature_data(*c, data, prehashed).root().find("OrderSignatureData/SignatureValue").text();
  };
  // CR, LF and 0x1A are removed before signing, so "line one\r\nline two\x1a" signs exactly like
  // "line oneline two".
  EXPECT_EQ(value("line one\r\nline two\x1a"), value("line oneline two"));
  EXPECT_EQ(value("abc"), value("abc"));  // deterministic for A005
  // The prehashed digest starts with a line feed and still verifies. Prehashed input is therefore
  // signed as given, not cleaned.
  std::string digest = sha256("x");
  digest[0] = '\n';
  EXPECT_TRUE(testing::public_half(test_key("A005 user"))->verify(digest, value(digest, true), true));

  xml::Document es = user_signature_data(*c, "data");
  xml::Element root = es.root();
  EXPECT_EQ(root.tag(), "{http://www.ebics.org/S001}UserSignatureData");
  std::vector<std::string> names;
  for (xml::Element e : root.find("OrderSignatureData").children()) names.emplace_back(e.local_name());
  // Child order under OrderSignatureData is fixed: version, value, partner, user.
  EXPECT_EQ(names, (std::vector<std::string>{"SignatureVersion", "SignatureValue", "PartnerID", "UserID"}));
  EXPECT_EQ(root.find("*/SignatureVersion").text(), "A005");
  EXPECT_EQ(root.find("*/PartnerID").text(), "PARTNER1");
  // The rendered root declares S001 as the default namespace, with no prefix.
  EXPECT_TRUE(xml::render(root).find("<UserSignatureData xmlns=\"http://www.ebics.org/S001\">") != std::string::npos);
}

TEST(SignatureDocument, A006SignsTheDigestAndPrehashedAgrees) {
  auto c = client();
  const EbicsKeyPtr pub = testing::public_half(test_key("A006 user"));
  std::string data = "order\r\ndata";
  // The digest of the data after line-break removal. Raw data and this digest as prehashed input
  // must both yield signatures that verify against it.
  std::string cleaned_digest = sha256("orderdata");
  for (bool prehashed : {false, true}) {
    std::string sig =
        *user_signature_data(*c, prehashed ? cleaned_digest : data, prehashed).root().find("*/SignatureValue").text();
    // The PSS message is the digest of the cleaned data.
    EXPECT_TRUE(pub->verify(cleaned_digest, sig)) << prehashed;
  }
  std::string empty = *user_signature_data(*c, "").root().find("*/SignatureValue").text();
  // Empty order data is still signed, over the digest of the empty string.
  EXPECT_TRUE(pub->verify(sha256(""), empty));
}

// --- sending --------------------------------------------------------------------

struct LogRecorder : log::Sink {
  int level = log::INFO;
  std::vector<std::pair<int, std::string>> records;
  bool enabled(std::string_view, int l) override { return l >= level; }
  void write(std::string_view, int l, std::string_view format, const std::vector<log::Arg>& args, bool) override {
    std::string text(format);
    if (!args.empty()) text = std::regex_replace(text, std::regex("%s"), std::get<std::string>(args[0]));
    records.emplace_back(l, text);
  }
};

// Returns the message of an exception of type E. Other exception types propagate to the test. "(no
// error)" means send returned normally.
template <class E>
std::string error_of(EbicsRequest& r) {
  try {
    r.send();
  } catch (const E& e) { return e.what(); }
  return "(no error)";
}

// An empty URL is reported before rendering, so the slot is still empty, even under dry run.
TEST(Send, PreconditionsComeBeforeAnythingIsRendered) {
  auto c = client();
  c->url_.clear();
  c->dry = true;
  EbicsRequest r = make(RequestKind::kDownloadInit, c, false);
  EXPECT_EQ(error_of<RuntimeError>(r), "Missing EBICS url");
  EXPECT_EQ(r.xml().find("AuthSignature").child_count(), 0u);

  // The bank's X key is removed after the transfer request is built. send checks again, and
  // nothing reaches the bank.
  auto one_key = client();
  EbicsRequest transfer = EbicsRequest::download_transfer(one_key, "T", "2", "3");
  one_key->bank_keys.erase('X');
  EXPECT_EQ(error_of<RuntimeError>(transfer), "Bank public keys missing (call HPB first)");
  EXPECT_TRUE(one_key->posted.empty());
}

// Dry run stops at DEBUG level before logging or posting. The rendered bytes it carries equal a
// later render() because rendering repeats its bytes.
TEST(Send, DryRunStopsWithTheRenderedBytes) {
  LogRecorder rec;
  rec.level = log::DEBUG;
  log::set_sink(&rec);
  auto c = client();
  c->dry = true;
  EbicsRequest r = make(RequestKind::kUploadTransfer, c, false);
  try {
    r.send();
    FAIL();
  } catch (const DryRunStop& stop) { EXPECT_EQ(stop.rendered(), r.render()); }
  log::set_sink(nullptr);
  EXPECT_TRUE(c->posted.empty());
  EXPECT_TRUE(rec.records.empty());
}

// HPB, INI and HEV answers go unverified, so a canned unsigned answer works even with no bank keys
// at all. Each of the three sends posts once.
TEST(Send, UnverifiedAnswersNeedNoBankKeys) {
  auto c = client();
  c->bank_keys.clear();
  c->bank = [](const std::string&) {
    return std::string(
        "<ebicsKeyManagementResponse xmlns='urn:org:ebics:H004'><header><mutable><ReturnCode>000000</ReturnCode>"
        "</mutable></header><body><ReturnCode>000000</ReturnCode></body></ebicsKeyManagementResponse>");
  };
  for (RequestKind kind : {RequestKind::kNoPubKeyDigests, RequestKind::kUnsecured, RequestKind::kHev}) {
    Response answer = make(kind, c, false).send();
    EXPECT_FALSE(answer.verified());
    EXPECT_EQ(answer.text("*/ReturnCode"), "000000");
  }
  EXPECT_EQ(c->posted.size(), 3u);
}

// The default answer has three marked elements: the header, DataEncryptionInfo and the body
// ReturnCode. Thirteen extra ones make 16, which is accepted, and one more makes 17, which is
// refused. A digest method written in capitals is accepted.
TEST(Send, AnswersToTransactionsAreVerified) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: accepted
  };
  Answer unsigned_answer;
  unsigned_answer.sign = false;
  Answer tampered;
  tampered.tamper_digest = true;
  Answer wrong_key;
  wrong_key.wrong_key = true;
  Answer sha1;
  sha1.digest_method = "http://www.w3.org/2000/09/xmldsig#sha1";
  Answer capitals;
  capitals.digest_method = "http://www.w3.org/2001/04/xmlenc#SHA256";
  Answer second_header;
  second_header.extra_root = "<header><mutable><ReturnCode>000000</ReturnCode></mutable></header>";
  Answer second_body;
  second_body.extra_root = "<body><ReturnCode>000000</ReturnCode></body>";
  Answer unsigned_code;
  unsigned_code.body_code_signed = false;
  // Marked elements inside marked ones, or many of them, are refused before
  // anything is canonicalised, even when the bank's signature holds.
  Answer nested;
  nested.extra_header = "<Extra authenticate=\"true\"><Inner authenticate=\"true\">x</Inner></Extra>";
  std::string extra;
  for (int i = 0; i < 13; ++i) extra += "<Extra authenticate=\"true\">" + std::to_string(i) + "</Extra>";
  Answer sixteen_marked;
  sixteen_marked.extra_root = extra;
  Answer seventeen_marked;
  seventeen_marked.extra_root = extra + "<Extra authenticate=\"true\"/>";
  // A signature value that is no Base64 is no signature.
  Answer not_base64, no_alphabet;
  not_base64.signature_value = "abc";
  no_alphabet.signature_value = "!!!!";
  const Case cases[] = {
      {"valid", Answer(), ""},
      {"digest method in capitals", capitals, ""},
      {"no signature", unsigned_answer, "Missing AuthSignature"},
      {"tampered digest", tampered, "DigestValue mismatch"},
      {"other key", wrong_key, "Invalid SignatureValue"},
      {"SHA-1 digest", sha1, "Unsupported DigestMethod"},
      {"second header", second_header, "Unexpected response structure"},
      {"second body", second_body, "Unexpected response structure"},
      {"unsigned body code", unsigned_code, "Unexpected response structure"},
      {"marked element inside the header", nested, "Unexpected response structure"},
      {"sixteen marked elements", sixteen_marked, ""},
      {"seventeen marked elements", seventeen_marked, "Unexpected response structure"},
      {"signature value not Base64", not_base64, "Invalid SignatureValue"},
      {"signature value without Base64 characters", no_alphabet, "Invalid SignatureValue"},
  };
  // Every case uses a fresh client and builds its answer before the lambda, which captures it by
  // reference for this iteration only. Each case posts exactly once, whether it is accepted or
  // refused.
  for (const Case& k : cases) {
    auto c = client();
    std::string answer = signed_answer(k.answer);
    c->bank = [&](const std::string&) { return answer; };
    EbicsRequest r = make(RequestKind::kDownloadInit, c, false);
    if (k.error.empty()) {
      Response response = r.send();
      EXPECT_TRUE(response.verified());
      EXPECT_EQ(response.text("*/TransactionID"), "0123456789ABCDEF0123456789ABCDEF");
      EXPECT_EQ(response.find("*/SegmentNumber").attr("lastSegment"), "false");
      EXPECT_EQ(response.text("*/TransactionKey"), "S0VZ");
      // Only signed parts can be reached through find, while order_data still hands out the
      // unsigned payload.
      EXPECT_FALSE(response.find("*/OrderData")) << "the payload lies outside the signed parts";
      EXPECT_EQ(response.order_data(), "ZGF0YQ==");
    } else {
      EXPECT_EQ(error_of<EbicsVerificationError>(r), k.error) << k.name;
    }
    EXPECT_EQ(c->posted.size(), 1u);
  }
}

TEST(Send, ReturnCodesRaiseFromSixtyThousandUp) {
  struct Case {
    std::optional<std::string> header, report, body;
    const char* kind;  // "", "technical", "functional"
    int code;
    std::string message;
  };
  // Codes from 60000 up raise, and the header code wins over the body code: 091010 over 091005
  // gives technical 91010. A non-empty report text becomes the message. An absent or empty one
  // falls back to the table name, or "Unknown error (60000)". A header of 000000 with body 090005
  // gives a functional error. Codes below 60000, or no codes at all, raise nothing.
  const Case cases[] = {
      {"061001", "[EBICS_AUTHENTICATION_FAILED] Authentication failed", "000000", "technical", 61001,
       "[EBICS_AUTHENTICATION_FAILED] Authentication failed"},
      {"061001", std::nullopt, std::nullopt, "technical", 61001, "EBICS_AUTHENTICATION_FAILED"},
      {"061099", "", "000000", "technical", 61099, "EBICS_INTERNAL_ERROR"},
      {"060000", std::nullopt, "000000", "technical", 60000, "Unknown error (60000)"},
      {"000000", "ok", "090005", "functional", 90005, "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"},
      {"091010", "invalid", "091005", "technical", 91010, "invalid"},
      {"011000", "done", "000000", "", 0, ""},
      {"059999", "info", "059999", "", 0, ""},
      {std::nullopt, std::nullopt, std::nullopt, "", 0, ""},
  };
  for (const Case& k : cases) {
    Answer a;
    a.header_code = k.header;
    a.report_text = k.report;
    a.body_code = k.body;
    std::string answer = signed_answer(a);
    auto c = client();
    c->bank = [&](const std::string&) { return answer; };
    EbicsRequest r = make(RequestKind::kDownloadTransfer, c, false);
    try {
      r.send();
      EXPECT_STREQ(k.kind, "");
    } catch (const EbicsTechnicalError& e) {
      EXPECT_STREQ(k.kind, "technical");
      EXPECT_EQ(e.code(), k.code);
      EXPECT_EQ(e.what(), k.message);
    } catch (const EbicsFunctionalError& e) {
      EXPECT_STREQ(k.kind, "functional");
      EXPECT_EQ(e.code(), k.code);
      EXPECT_EQ(e.what(), k.message);
    }
  }
}

// Unparseable text raises XMLSyntaxError, and a non-numeric ReturnCode raises ValueError. The same
// request object is sent twice.
TEST(Send, BrokenAnswersFailCleanly) {
  auto c = client();
  std::string answer = "<ebicsResponse><header";
  c->bank = [&](const std::string&) { return answer; };
  EbicsRequest r = make(RequestKind::kNoPubKeyDigests, c, false);
  EXPECT_THROW(r.send(), XMLSyntaxError);
  answer =
      "<ebicsKeyManagementResponse><header><mutable><ReturnCode>OK</ReturnCode></mutable></header>"
      "</ebicsKeyManagementResponse>";
  EXPECT_THROW(r.send(), ValueError);
  // The same request goes out again, unchanged.
  ASSERT_EQ(c->posted.size(), 2u);
  EXPECT_EQ(c->posted[0], c->posted[1]);
}

// At INFO nothing is recorded for a send. At DEBUG one send gives exactly two records, the request
// and the answer. Each has OrderData and SignatureValue content replaced by "[...]", while
// TransactionKey stays readable.
TEST(Send, DebugRecordsMaskPayloadAndSignatures) {
  LogRecorder rec;
  log::set_sink(&rec);
  auto c = client();
  std::string answer = signed_answer(Answer());
  c->bank = [&](const std::string&) { return answer; };
  EbicsRequest r = make(RequestKind::kUploadInit, c, true);
  r.send();
  EXPECT_TRUE(rec.records.empty());
  rec.level = log::DEBUG;
  EbicsRequest t = EbicsRequest::upload_transfer(c, "TID", "SECRETORDERDATA", 1, true);
  t.send();
  log::set_sink(nullptr);
  ASSERT_EQ(rec.records.size(), 2u);
  const std::string& request = rec.records[0].second;
  EXPECT_TRUE(request.starts_with("XML request:\n<?xml"));
  EXPECT_TRUE(request.ends_with("</ebicsRequest>\n"));
  EXPECT_EQ(request.find("SECRETORDERDATA"), std::string::npos);
  EXPECT_NE(request.find("<OrderData>[...]</OrderData>"), std::string::npos);
  EXPECT_NE(request.find("<ds:SignatureValue>[...]</ds:SignatureValue>"), std::string::npos);
  const std::string& response = rec.records[1].second;
  EXPECT_TRUE(response.starts_with("XML response:\n"));
  EXPECT_NE(response.find("<TransactionKey>S0VZ</TransactionKey>"), std::string::npos);
  EXPECT_NE(response.find("<OrderData>[...]</OrderData>"), std::string::npos);
}

// Prefixes and attributes in the tags survive. A SignatureValue that contains a child element is
// left alone, because masking takes only content free of '<'. A document declared ISO-8859-1 comes
// back in UTF-8: byte e4 becomes c3 a4.
TEST(Send, MaskKeepsTagsAndNestedContent) {
  EXPECT_EQ(mask_for_log("<a:OrderData x='1'>secret</a:OrderData><SignatureValue><b>t</b></SignatureValue>"),
            "<a:OrderData x='1'>[...]</a:OrderData><SignatureValue><b>t</b></SignatureValue>");
  std::string latin = "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xe4<OrderData>x</OrderData></r>";
  EXPECT_EQ(mask_for_log(latin),
            "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xc3\xa4<OrderData>[...]</OrderData></r>");
}

// The masking as it was first written: one regular expression, which
// backtracks. The scan that replaced it must write the same text.
std::string mask_by_pattern(std::string_view text) {
  // ICU's \w covers Unicode word characters. The tag name may have word characters, hyphens or
  // colons before the keyword and anything up to '>' after it. The closing keyword need not match
  // the opening one. The content must hold no '<'. The replacement keeps both tags.
  static const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(
      R"((<[\w\-:]*(OrderData|SignatureValue)[^>]*>)[^<]*(</[\w\-:]*(OrderData|SignatureValue)[^>]*>))");
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  icu::RegexMatcher matcher(pattern, input, 0, status);
  icu::UnicodeString result = matcher.replaceAll(u"$1[...]$3", status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out;
  return result.toUTF8String(out);
}

TEST(Send, MaskWritesWhatThePatternWrote) {
  // The signed answer plus 9 kinds times full times pretty gives 37 real documents.
  std::vector<std::string> documents = {signed_answer(Answer())};
  for (RequestKind kind : kAllKinds)
    for (bool full : {false, true})
      for (bool pretty : {false, true}) documents.push_back(make(kind, client(), full).render(pretty));
  for (const std::string& d : documents) EXPECT_EQ(mask_for_log(d), mask_by_pattern(d)) << d;

  // Random documents of tags and text that meet at the pattern's edges:
  // names with word characters of every kind (letters, marks, digits of
  // other scripts, connectors, joiners) and without, tags left open or
  // unclosed, nesting, stray brackets.
  const std::vector<std::string> name_parts = {
      "", "", "ds:", "a-b", "x1_", "\xc3\xa4",  // a letter
      "\xcc\x81",                              // a combining mark
      "\xd9\xa3",                              // an Arabic-Indic digit
      "\xe2\x80\xbf",                          // a connector
      "\xe2\x80\x8c",                          // a zero-width non-joiner
      "\xe2\x85\xa7",                          // a letter number
      "\xe2\x82\xac",                          // a currency sign: no word character
      "\xc2\xb7",                              // a middle dot: no word character
      " ", "/"};
  const std::vector<std::string> keywords = {"OrderData", "SignatureValue", "Order", "Data", "TransactionKey"};
  const std::vector<std::string> texts = {"", "c2VjcmV0", " x='>' ", "\"", "<", ">", "\xc3\xa4", "&amp;"};
  // A fixed seed makes every run produce the same 20000 documents.
  std::mt19937 random(20240611);
  auto pick = [&](const std::vector<std::string>& from) {
    // uniform_int_distribution includes both ends, so any index from 0 to size-1 can be drawn.
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  // name_parts holds two empty entries, which makes bare keywords with nothing around them more
  // likely.
  auto name = [&] { return pick(name_parts) + pick(keywords) + pick(name_parts); };
  size_t masked = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string d;
    for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i) {
      // Values 3 and 4 both give plain text, so a piece is text two times in five. The other
      // pieces are an opening tag, a closing tag, or a tag left without '>'.
      switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: d += "<" + name() + pick(texts) + ">"; break;
        case 1: d += "</" + name() + pick(texts) + ">"; break;
        case 2: d += "<" + name() + pick(texts); break;
        default: d += pick(texts); break;
      }
    }
    std::string expected = mask_by_pattern(d);
    // ASSERT stops at the first differing document and prints it.
    ASSERT_EQ(mask_for_log(d), expected) << d;
    masked += expected != d;
  }
  // Counts documents the pattern actually changed, so the comparison is not passing only on
  // untouched text.
  EXPECT_GT(masked, 500u);  // the documents did reach the masking
}

// --- errors and transport helpers -------------------------------------------------

TEST(ReturnCodeErrors, MessagesFromTheTables) {
  // One code, 91002, names different things in the technical and functional tables. Code 0
  // resolves to EBICS_OK. A report text given to the constructor replaces the table name. An
  // unknown code becomes "Unknown error (12345)".
  EXPECT_STREQ(EbicsTechnicalError(91005).what(), "EBICS_INVALID_ORDER_TYPE");
  EXPECT_STREQ(EbicsTechnicalError(91002).what(), "EBICS_INVALID_USER_OR_USER_STATE");
  EXPECT_STREQ(EbicsFunctionalError(91002).what(), "EBICS_DOWNLOAD_UNSIGNED_ONLY");
  EXPECT_STREQ(EbicsFunctionalError(0).what(), "EBICS_OK");
  EXPECT_STREQ(EbicsTechnicalError(31001).what(), "EBICS_ORDER_PARAMS_IGNORED");
  EXPECT_STREQ(EbicsTechnicalError(61001, "report").what(), "report");
  EXPECT_STREQ(EbicsFunctionalError(12345).what(), "Unknown error (12345)");
}

TEST(PeerName, DnsNamesAndAddresses) {
  DecodedCert cert;
  cert.empty = false;
  // "0:0::1" passes against "::1", so IP entries are compared as addresses, not as text. A failing
  // name is reported against every alternative name in the certificate.
  cert.subject_alt_names = {{"DNS", "localhost"}, {"IP Address", "127.0.0.1"}, {"IP Address", "::1"}};
  for (const char* host : {"localhost", "127.0.0.1", "::1", "0:0::1"}) EXPECT_NO_THROW(check_peer_name(cert, host));
  try {
    check_peer_name(cert, "other.invalid");
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_STREQ(e.what(), "hostname 'other.invalid' doesn't match either of 'localhost', '127.0.0.1', '::1'");
  }
  // Without alternative names the commonName is used, and its wildcard matches
  // "ebics.bank.example". An IP address does not match a wildcard name.
  DecodedCert cn_only;
  cn_only.empty = false;
  cn_only.subject = {{{"commonName", "*.bank.example"}}};
  EXPECT_NO_THROW(check_peer_name(cn_only, "ebics.bank.example"));
  try {
    check_peer_name(cn_only, "127.0.0.2");
    FAIL();
  } catch (const CertificateError& e) { EXPECT_STREQ(e.what(), "hostname '127.0.0.2' doesn't match '*.bank.example'"); }
  // A default-constructed certificate gives ValueError rather than a name mismatch.
  EXPECT_THROW(check_peer_name(DecodedCert{}, "x"), ValueError);
}

// A URL without a scheme gives ValueError. file and http schemes give URLError naming the scheme,
// even for a loopback address.
TEST(Transport, RefusesWhatIsNotAnHttpsUrl) {
  EXPECT_THROW(urlopen("bank.example/ebics", "x"), ValueError);
  try {
    urlopen("file:///etc/passwd");
    FAIL();
  } catch (const URLError& e) { EXPECT_STREQ(e.what(), "unknown url type: file"); }
  try {
    urlopen("http://127.0.0.1:9/ebics", "x");
    FAIL();
  } catch (const URLError& e) { EXPECT_STREQ(e.what(), "unknown url type: http"); }
}

}  // namespace
}  // namespace kestrum::ebics
