// Key management: the key information elements and order-data documents
// (against the schemas, and their namespaces), and the orders that need no
// signed answer (HEV, INI, HIA, H3K, HPB) against a scripted bank; the
// refusals of a key replacement that come before anything is made or sent.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>

#include "core/codecs.hpp"
#include "core/log.hpp"
#include "ebics/client/client.hpp"
#include "ebics/keymgmt/order_data.hpp"
#include "ebics/keymgmt/orders.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/errors.hpp"
#include "ebics/setup/setup.hpp"
#include "ebics_messages_fixture.hpp"
#include "xml/document.hpp"
#include "xml/serialize.hpp"

namespace kestrum::ebics {
namespace {

using testing::FakeClient;
using testing::public_half;
using testing::schema_for;
using testing::test_key;

// Tests key management by building key-info elements and order-data documents from suite keys,
// checking them against schemas and namespace rules, and running HEV, INI, HIA, H3K and HPB
// through a Scripted client. That client records each posted body and returns a canned answer.
// copy_of and certified give each test its own keys and certificate chains; user_keys bundles
// them, and client_with or scripted wrap them in a client. Later sections check that PUB, HCA and
// HCS refuse before posting, that several ring entries are stored in one write, and what a new
// User logs about pending entries.
constexpr const char* kHost = "KESTRUMT";
constexpr const char* kDs = "http://www.w3.org/2000/09/xmldsig#";

// A private copy of a suite key, free to take certificates.
EbicsKeyPtr copy_of(const std::string& name) {
  // test_key hands out a shared suite key; exporting it as DER and reading it back yields a
  // separate key object, so certificates set on the copy do not reach other tests.
  const EbicsKeyPtr& key = test_key(name);
  return EbicsKey::from_bytes(key->version(), key->export_key("DER").data.view(), std::nullopt);
}

// A single commonName attribute is the whole distinguished name of every certificate these tests
// create.
DnEntries names(const std::string& cn) { return {{"commonName", DnValue{DnValue::kText, cn}}}; }

// The key with `count` certificates: its own first, then others'.
EbicsKeyPtr certified(EbicsKeyPtr key, size_t count) {
  std::vector<CertSource> chain;
  // With count 2 the chain is the key's own certificate, named "own " plus its version, then one
  // certificate made by the X002 issuer key; with count 0 no certificate is created or set.
  if (count > 0) chain.emplace_back(key->create_certificate(names("own " + key->version())));
  for (size_t i = 1; i < count; ++i) chain.emplace_back(test_key("X002 issuer")->create_certificate(names("issuer")));
  if (!chain.empty()) key->set_certificate(chain);
  return key;
}

// Every call copies the three user keys afresh (A006 signature, E002 encryption, X002
// authentication), each with the same number of certificates, so two calls give keys of equal
// value that are distinct objects.
KeySet user_keys(size_t certificates = 0) {
  return KeySet{{"A", certified(copy_of("A006 user"), certificates)},
                {"E", certified(copy_of("E002 user"), certificates)},
                {"X", certified(copy_of("X002 user"), certificates)}};
}

FakeClient client_with(const KeySet& keys, std::string version = "H004") {
  FakeClient c;
  c.version_ = std::move(version);
  // Only the first character of each KeySet name is used, so the entries "A", "E" and "X" fill the
  // client's slots 'A', 'E' and 'X'.
  for (const auto& [letter, key] : keys) c.user_keys[letter[0]] = key;
  return c;
}

std::string render(const xml::Document& doc) { return xml::render(doc.root()); }

// --- order-data documents against the schemas -------------------------------------

enum class Doc { kIni, kHia, kH3k, kHca, kHcs };

// INI, HCA and HCS take the key set passed in, while HIA and H3K read the keys held by the client.
// The throw after the switch is reached only for a Doc value outside the enumeration, since every
// enumerator returns.
xml::Document build(Doc doc, const FakeClient& client, const KeySet& keys) {
  switch (doc) {
    case Doc::kIni: return signature_pub_key_order_data(client, keys);
    case Doc::kHia: return hia_request_order_data(client);
    case Doc::kH3k: return h3k_request_order_data(client);
    case Doc::kHca: return hca_request_order_data(client, keys);
    case Doc::kHcs: return hcs_request_order_data(client, keys);
  }
  throw std::logic_error("unknown document");
}

// Each parameter set is a document kind, a protocol version and a number of certificates per key;
// the instantiation below gives 5 × 2 × 3 = 30 runs.
class OrderDataSchema : public ::testing::TestWithParam<std::tuple<Doc, std::string, size_t>> {};

TEST_P(OrderDataSchema, Validates) {
  auto [doc, version, certificates] = GetParam();
  // Of H3K's six runs, the three under H003 and the one under H004 without certificates are
  // skipped, so only H004 with one or two certificates is validated.
  if (doc == Doc::kH3k && (version == "H003" || certificates == 0)) GTEST_SKIP() << "H3K: H004 and certificates only";
  KeySet keys = user_keys(certificates);
  FakeClient client = client_with(keys, version);
  // The INI document is checked against the S001 schema whatever the protocol version; every other
  // kind is checked against the schema of the version under test.
  const auto& schema = schema_for(doc == Doc::kIni ? "S001" : version);
  ASSERT_TRUE(schema.loaded());
  // The document is rendered to text first, so the schema sees exactly the bytes that would be
  // sent; an empty result means no complaint.
  EXPECT_EQ(schema.validate(render(build(doc, client, keys))), "");
}

INSTANTIATE_TEST_SUITE_P(EveryDocument, OrderDataSchema,
                         ::testing::Combine(::testing::Values(Doc::kIni, Doc::kHia, Doc::kH3k, Doc::kHca, Doc::kHcs),
                                            ::testing::Values("H003", "H004"), ::testing::Values(0u, 1u, 2u)));

// --- key information elements ----------------------------------------------------------

TEST(KeyInfo, NumbersTimeStampAndVersion) {
  KeySet keys = user_keys();
  xml::Document sig = signature_pub_key_info(keys);
  xml::Element root = sig.root();
  EXPECT_EQ(root.ns_uri(), xml_namespace("S001"));
  EXPECT_EQ(root.children()[0].local_name(), "PubKeyValue");  // no certificates, no X509Data
  std::string modulus = root.find("PubKeyValue/RSAKeyValue/Modulus").text_or_empty();
  // A 256-byte modulus is 4 × ceil(256 / 3) = 344 base64 characters ending in "==", since 256 mod
  // 3 is 1. A 257-byte modulus with a leading zero byte would also be 344 characters but end in a
  // single "=", so the suffix check is what rules that out.
  EXPECT_EQ(modulus.size(), 344u);  // 256 bytes, no leading zero although the top bit is set
  EXPECT_TRUE(modulus.ends_with("=="));
  EXPECT_EQ(modulus, keys.get("A")->mod().base64);
  // "AQAB" is the base64 form of the common public exponent 65537.
  EXPECT_EQ(root.find("PubKeyValue/RSAKeyValue/Exponent").text(), "AQAB");
  // The time stamp must be UTC to whole seconds with a trailing Z; fractional seconds or an offset
  // would not match.
  EXPECT_TRUE(std::regex_match(root.find("PubKeyValue/TimeStamp").text_or_empty(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(root.find("SignatureVersion").text(), "A006");

  // Authentication and encryption elements take the namespace of the protocol version passed,
  // whereas the signature element always sits in S001.
  for (std::string version : {"H003", "H004"}) {
    xml::Document auth = authentication_pub_key_info(version, keys);
    xml::Document enc = encryption_pub_key_info(version, keys);
    EXPECT_EQ(auth.root().ns_uri(), xml_namespace(version));
    EXPECT_EQ(enc.root().ns_uri(), xml_namespace(version));
    EXPECT_FALSE(auth.root().find("*/TimeStamp")) << "only the signature key has a time stamp";
    EXPECT_EQ(auth.root().find("AuthenticationVersion").text(), "X002");
    EXPECT_EQ(enc.root().find("EncryptionVersion").text(), "E002");
    EXPECT_EQ(enc.root().find("PubKeyValue/RSAKeyValue/Modulus").text(), keys.get("E")->mod().base64);
  }
}

TEST(KeyInfo, ChainTravelsInOneX509DataOwnCertificateFirst) {
  KeySet keys = user_keys(2);
  xml::Document doc = authentication_pub_key_info("H004", keys);
  xml::Element root = doc.root();
  std::vector<xml::Element> data = root.findall("X509Data");
  // The whole chain must sit in one X509Data in the XML signature namespace, and that element must
  // come before PubKeyValue as the root's first child.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].ns_uri(), kDs);
  EXPECT_EQ(root.children()[0].local_name(), "X509Data");
  std::vector<xml::Element> certs = data[0].findall("X509Certificate");
  const auto& chain = keys.get("X")->cert_chain();
  ASSERT_EQ(certs.size(), 2u);
  // Certificates must follow cert_chain order, the key's own certificate first and the issuer's
  // second, each written as base64 of its DER bytes.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(certs[i].text(), b64encode(chain[i]->der()));
}

TEST(KeyInfo, MissingKeyIsAKeyError) {
  // Only the signature key is present, so building either element that needs X or E has no key to
  // write.
  KeySet only_a{{"A", test_key("A006 user")}};
  EXPECT_THROW(authentication_pub_key_info("H004", only_a), KeyError);
  EXPECT_THROW(encryption_pub_key_info("H004", only_a), KeyError);
  // An empty set fails even for the signature element, which needs only A.
  EXPECT_THROW(signature_pub_key_info(KeySet{}), KeyError);
}

// --- the documents ------------------------------------------------------------------------

// The namespace declarations of the root, and whether any element below it
// declares one.
std::pair<std::string, bool> declarations(const std::string& rendered) {
  // Searching for '<' after "?>" skips the XML declaration, so start lands on the root's opening
  // tag and end on the '>' that closes it.
  size_t start = rendered.find('<', rendered.find("?>"));
  size_t end = rendered.find('>', start);
  std::string root_tag = rendered.substr(start, end - start);
  std::smatch m;
  std::string out;
  // Each xmlns match appends "default " for an unprefixed declaration or the prefix plus a space,
  // in the order written; a root with xmlns and xmlns:ds yields "default ds ".
  for (auto it = root_tag.cbegin(); std::regex_search(it, root_tag.cend(), m, std::regex(R"(xmlns(:\w+)?=)"));
       it = m.suffix().first)
    out += m.str(1).empty() ? "default " : m.str(1).substr(1) + " ";
  // Any occurrence of the text "xmlns" after the root's opening tag counts as a declaration below
  // the root.
  return {out, rendered.find("xmlns", end) != std::string::npos};
}

TEST(OrderData, NamespacesAreDeclaredOnTheRootOnly) {
  KeySet keys = user_keys(1);
  FakeClient client = client_with(keys);
  struct Case {
    Doc doc;
    const char* declared;
  };
  // Only HCS declares S001 on its root, because it embeds a signature key element written with
  // that prefix; the other four declare the default namespace and ds.
  for (Case c : {Case{Doc::kIni, "default ds "}, Case{Doc::kHia, "default ds "}, Case{Doc::kH3k, "default ds "},
                 Case{Doc::kHca, "default ds "}, Case{Doc::kHcs, "default S001 ds "}}) {
    auto [declared, below] = declarations(render(build(c.doc, client, keys)));
    EXPECT_EQ(declared, c.declared) << int(c.doc);
    EXPECT_FALSE(below) << int(c.doc);
  }
}

TEST(OrderData, HcsWritesTheSignatureKeyWithTheS001Prefix) {
  KeySet keys = user_keys();
  FakeClient client = client_with(keys);
  std::string hcs = render(hcs_request_order_data(client, keys));
  // The signature key element and its PubKeyValue carry the S001 prefix, while the RSAKeyValue
  // inside them uses ds.
  EXPECT_NE(hcs.find("<S001:SignaturePubKeyInfo><S001:PubKeyValue><ds:RSAKeyValue>"), std::string::npos) << hcs;
  EXPECT_NE(hcs.find("</S001:TimeStamp></S001:PubKeyValue><S001:SignatureVersion>A006</S001:SignatureVersion>"),
            std::string::npos);
  EXPECT_NE(hcs.find("<HCSRequestOrderData xmlns=\"urn:org:ebics:H004\""), std::string::npos);
  xml::Document doc = xml::Document::parse(hcs);
  xml::Element root = doc.root();
  std::vector<std::string> children;
  for (xml::Element e : root.children()) children.emplace_back(e.local_name());
  // HCS lists the authentication, encryption and signature key elements in that order, followed by
  // the partner and user IDs.
  EXPECT_EQ(children, (std::vector<std::string>{"AuthenticationPubKeyInfo", "EncryptionPubKeyInfo",
                                                "SignaturePubKeyInfo", "PartnerID", "UserID"}));
  // Index 2 is the signature key element, the one child in the S001 namespace rather than H004.
  EXPECT_EQ(root.children()[2].ns_uri(), xml_namespace("S001"));
}

TEST(OrderData, SignatureDocumentIgnoresTheProtocolVersion) {
  KeySet keys = user_keys();
  // Each build takes a fresh time stamp, so it is removed before comparing; two builds that
  // straddle a second boundary would otherwise differ.
  auto strip_time = [](std::string s) { return std::regex_replace(s, std::regex("<TimeStamp>[^<]*</TimeStamp>"), ""); };
  EXPECT_EQ(strip_time(render(signature_pub_key_order_data(client_with(keys, "H003"), keys))),
            strip_time(render(signature_pub_key_order_data(client_with(keys, "H004"), keys))));
}

TEST(OrderData, HiaAndHcaDifferOnlyInTheRootNameAndHcaSkipsTheSignatureKey) {
  KeySet keys = user_keys(1);
  FakeClient client = client_with(keys);
  // without_a has no signature key; HCA must still be built from it, which shows that HCA does not
  // read A.
  KeySet without_a{{"E", keys.get("E")}, {"X", keys.get("X")}};
  std::string hia = render(hia_request_order_data(client));
  std::string hca = render(hca_request_order_data(client, without_a));
  // HIA reads the client's keys and HCA the set given, here the same E and X objects, so renaming
  // HCA's root must turn its rendering into HIA's byte for byte.
  EXPECT_EQ(std::regex_replace(hca, std::regex("HCARequestOrderData"), "HIARequestOrderData"), hia);
}

TEST(OrderData, IdentityComesFromTheUserAlsoForNewKeys) {
  FakeClient client = client_with(user_keys());
  KeySet fresh = user_keys();
  // The key set is a fresh copy, so the partner and user IDs checked below must come from the
  // client's user and not from the keys.
  xml::Document doc = xml::Document::parse(render(hcs_request_order_data(client, fresh)));
  xml::Element root = doc.root();
  EXPECT_EQ(root.find("PartnerID").text(), "PARTNER1");
  EXPECT_EQ(root.find("UserID").text(), "USER0001");
  // Without a user, both builders throw AttributeError rather than emit a document that lacks the
  // IDs.
  client.has_user = false;
  EXPECT_THROW(hcs_request_order_data(client, fresh), AttributeError);
  EXPECT_THROW(hia_request_order_data(client), AttributeError);
}

TEST(OrderData, H3kHoldsCertificatesAndVersionsOnly) {
  KeySet keys = user_keys(2);
  FakeClient client = client_with(keys);
  xml::Document doc = xml::Document::parse(render(h3k_request_order_data(client)));
  xml::Element root = doc.root();
  // Each of the three certificate elements must hold one X509Data carrying both certificates of
  // its key.
  for (const char* word : {"Signature", "Authentication", "Encryption"}) {
    xml::Element info = root.find(std::string(word) + "CertificateInfo");
    ASSERT_TRUE(info) << word;
    EXPECT_EQ(info.findall("X509Data").size(), 1u);
    EXPECT_EQ(info.findall("*/X509Certificate").size(), 2u);
  }
  // The version element is in the H004 namespace, unlike INI and HCS, which put the signature
  // version in S001.
  EXPECT_EQ(root.find("SignatureCertificateInfo/SignatureVersion").ns_uri(), xml_namespace("H004"));
  // H3K carries neither key values nor time stamps, only certificates and versions.
  EXPECT_FALSE(root.find("*/PubKeyValue"));
  EXPECT_FALSE(root.find("*/TimeStamp"));
}

// --- orders against a scripted bank ----------------------------------------------------------

KeyRingPtr ring(bool passphrase = true) {
  // Without a passphrase the ring has no key derivation, and the KeyReplacement tests rely on such
  // a ring refusing to store private keys.
  std::optional<PBKDF2> kdf;
  if (passphrase) kdf = PBKDF2::of_text("passphrase12");
  auto r = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), std::nullopt, std::move(kdf));
  // The iteration count is set only when a passphrase was given, since without one there is no
  // derivation to tune.
  if (passphrase) r->set_pbkdf_iterations(1000);
  return r;
}

struct IdBank : Bank {
  using Bank::Bank;
  // Every order id this bank draws is "b001"; the H003 INI case expects it upper-cased as "B001".
  std::string next_order_id(const std::string&) override { return "b001"; }
};

struct Scripted : EbicsClient {
  using EbicsClient::EbicsClient;
  // answer maps a posted request body to the response body; when it is empty any post throws, so a
  // test that must send nothing fails if something is sent.
  std::function<std::string(const std::string&)> answer;
  // posted is mutable because post is const; each body is recorded before the answer is consulted,
  // so even a post that then throws is counted.
  mutable std::vector<std::string> posted;
  HttpResponse post(const std::string&, std::string_view data, bool, std::optional<double>) const override {
    posted.emplace_back(data);
    if (!answer) throw RuntimeError("unexpected post");
    // Every reply has status 200 and no headers.
    return {200, {}, answer(std::string(data))};
  }
};

// Each call builds a new ring, bank and user, so no test shares state with another; passing
// passphrase false gives a ring that cannot store private keys.
std::shared_ptr<Scripted> scripted(std::string version = "H004", KeySet keys = user_keys(), bool passphrase = true) {
  KeyRingPtr r = ring(passphrase);
  auto bank = std::make_shared<IdBank>(r, kHost, "https://bank.invalid/ebics");
  auto user = std::make_shared<User>(r, "PARTNER1", "USER0001");
  user->set_keys(std::move(keys));
  return std::make_shared<Scripted>(bank, user, std::move(version));
}

// Builds an H004 key-management response. mutable_part goes into the header's mutable section
// ahead of its ReturnCode, body ahead of the body's ReturnCode, and header_code sets the header's
// technical code. The body's code is always 000000.
std::string keymgmt_answer(const std::string& mutable_part = "", const std::string& body = "",
                           const std::string& header_code = "000000") {
  return std::string("<?xml version='1.0' encoding='UTF-8'?>\n") +
         "<ebicsKeyManagementResponse xmlns=\"urn:org:ebics:H004\" Version=\"H004\" Revision=\"1\">"
         "<header authenticate=\"true\"><static/><mutable>" +
         mutable_part + "<ReturnCode>" + header_code +
         "</ReturnCode><ReportText>text</ReportText></mutable></header><body>" + body +
         "<ReturnCode authenticate=\"true\">000000</ReturnCode></body></ebicsKeyManagementResponse>";
}

std::string order_data_of(const std::string& request) {
  // Unpacks the OrderData text of a request without any key, which works only for order data sent
  // unencrypted; with no OrderData element, unpack receives an empty string.
  return unpack(xml::Document::parse(request).root().find("body/DataTransfer/OrderData").text_or_empty());
}

TEST(Hev, VersionTableFromTheAnswer) {
  struct Case {
    const char* versions;
    VersionTable expected;
  };
  // The first case is the plain one. An answer without entries gives an empty table. A repeated
  // version keeps its first position but takes the later value. An element without ProtocolVersion
  // gives an empty key, and an empty element an empty value.
  const Case cases[] = {
      {R"(<VersionNumber ProtocolVersion="H003">02.40</VersionNumber>)"
       R"(<VersionNumber ProtocolVersion="H004">02.50</VersionNumber>)",
       {{"H003", "02.40"}, {"H004", "02.50"}}},
      {"", {}},
      {R"(<VersionNumber ProtocolVersion="H004">02.40</VersionNumber>)"
       R"(<VersionNumber ProtocolVersion="H003">02.40</VersionNumber>)"
       R"(<VersionNumber ProtocolVersion="H004">02.50</VersionNumber>)",
       {{"H004", "02.50"}, {"H003", "02.40"}}},  // a later entry replaces the value in place
      {R"(<VersionNumber>02.50</VersionNumber><VersionNumber ProtocolVersion="H005"/>)",
       {{std::nullopt, "02.50"}, {"H005", std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto client = scripted();
    // The lambda captures c by reference; it is used only within this iteration, while c is alive.
    client->answer = [&](const std::string&) {
      return std::string(
                 "<ebicsHEVResponse xmlns=\"http://www.ebics.org/H000\"><SystemReturnCode><ReturnCode>000000"
                 "</ReturnCode><ReportText>[EBICS_OK]</ReportText></SystemReturnCode>") +
             c.versions + "</ebicsHEVResponse>";
    };
    // The table comes from the answer, and the request posted for it must be an ebicsHEVRequest.
    EXPECT_EQ(HEV(*client), c.expected) << c.versions;
    EXPECT_EQ(xml::Document::parse(client->posted[0]).root().local_name(), "ebicsHEVRequest");
  }
}

TEST(IniHia, OrderIdsAndUnencryptedOrderData) {
  struct Case {
    const char* version;
    std::string answer_part;
    std::optional<std::string> expected;
  };
  // Under H004 the returned id is the OrderID in the answer, or none when the answer has none.
  // Under H003 the answer's id is ignored, and the id the bank drew is returned upper-cased and
  // also sent in the request.
  const Case cases[] = {
      {"H004", "<OrderID>B123</OrderID>", "B123"},
      {"H004", "", std::nullopt},
      {"H003", "<OrderID>Z999</OrderID>", "B001"},  // the id the client drew, upper-cased
  };
  for (const Case& c : cases) {
    auto client = scripted(c.version);
    client->answer = [&](const std::string&) { return keymgmt_answer(c.answer_part); };
    // INI and then HIA run on the same client, so posted[0] is the INI request and posted[1] the
    // HIA request.
    EXPECT_EQ(INI(*client), c.expected) << c.version << c.answer_part;
    EXPECT_EQ(HIA(*client), c.expected);
    ASSERT_EQ(client->posted.size(), 2u);
    xml::Document ini_doc = xml::Document::parse(client->posted[0]);
    xml::Element ini = ini_doc.root();
    // Under H004 the request carries no OrderID at all; under H003 it carries the drawn id in
    // upper case.
    EXPECT_EQ(ini.find("header/static/OrderDetails/OrderID").text(),
              c.version == std::string("H003") ? std::optional<std::string>("B001") : std::nullopt);
    // unpack needs no key here, which shows the INI order data went unencrypted; its modulus must
    // be that of the user's own signature key.
    xml::Document sent = xml::Document::parse(order_data_of(client->posted[0]));
    EXPECT_EQ(sent.root().local_name(), "SignaturePubKeyOrderData");
    EXPECT_EQ(sent.root().find("*/Modulus").text(), client->user_key('A')->mod().base64);
    EXPECT_EQ(xml::Document::parse(order_data_of(client->posted[1])).root().local_name(), "HIARequestOrderData");
  }
}

TEST(IniHia, RefusalsRaiseAndWithoutUserNothingIsSent) {
  auto client = scripted();
  // A header code other than 000000 must surface as EbicsTechnicalError carrying that code as a
  // number.
  client->answer = [](const std::string&) { return keymgmt_answer("", "", "091002"); };
  try {
    INI(*client);
    FAIL() << "no error";
  } catch (const EbicsTechnicalError& e) { EXPECT_EQ(e.code(), 91002); }

  // This client shares the bank but has no user, so each order must fail on the missing user
  // before posting.
  auto nobody = std::make_shared<Scripted>(client->bank(), nullptr);
  EXPECT_THROW(INI(*nobody), AttributeError);
  EXPECT_THROW(HIA(*nobody), AttributeError);
  EXPECT_THROW(H3K(*nobody), AttributeError);
  EXPECT_TRUE(nobody->posted.empty());
}

TEST(H3k, RefusedBeforeH004AndWithoutCertificates) {
  // The keys have certificates, so the refusal under H003 comes from the protocol version alone.
  auto old = scripted("H003", user_keys(1));
  EXPECT_THROW(
      {
        try {
          H3K(*old);
        } catch (const NotImplementedError& e) {
          EXPECT_STREQ(e.what(), "H3K is not available before version H004");
          throw;
        }
      },
      NotImplementedError);

  KeySet keys = user_keys(1);
  // E is replaced by a copy without certificates; the error names that key by its version, E002.
  keys.put("E", copy_of("E002 user"));  // the encryption key alone has none
  auto client = scripted("H004", keys);
  try {
    H3K(*client);
    FAIL() << "no error";
  } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "no certificate available for key 'E002'"); }
  // Neither refusal posted anything.
  EXPECT_TRUE(old->posted.empty());
  EXPECT_TRUE(client->posted.empty());
}

TEST(H3k, SignsTheOrderDataAsRendered) {
  auto client = scripted("H004", user_keys(1));
  client->answer = [](const std::string&) { return keymgmt_answer("<OrderID>C001</OrderID>"); };
  EXPECT_EQ(H3K(*client), "C001");
  xml::Document request_doc = xml::Document::parse(client->posted[0]);
  xml::Element request = request_doc.root();
  EXPECT_EQ(request.local_name(), "ebicsUnsignedRequest");
  // H3K sends no OrderID in the request even under H004, yet returns the one from the answer.
  EXPECT_FALSE(request.find("header/static/OrderDetails/OrderID"));
  std::string data = order_data_of(client->posted[0]);
  EXPECT_EQ(schema_for("H004").validate(data), "");
  std::string signature = unpack(request.find("body/DataTransfer/SignatureData").text_or_empty());
  EXPECT_EQ(schema_for("S001").validate(signature), "");
  // The signature covers the order data with every CR, LF and 0x1a character removed.
  std::string signed_input;  // without the line break after the declaration
  std::copy_if(data.begin(), data.end(), std::back_inserter(signed_input),
               [](char c) { return c != '\r' && c != '\n' && c != 0x1a; });
  // At least one character must have been removed, so the rendered data holds the line break after
  // the XML declaration, which is the case the signature must leave out.
  ASSERT_LT(signed_input.size(), data.size());
  // The SHA-256 digest of the stripped text is handed to verify as raw bytes, together with the
  // base64 SignatureValue, and must check out against the user's signature key.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(signed_input.data()), signed_input.size(), digest);
  std::string value = xml::Document::parse(signature).root().find("*/SignatureValue").text_or_empty();
  EXPECT_TRUE(client->user_key('A')->verify(std::string_view(reinterpret_cast<char*>(digest), sizeof digest), value));
}

// --- HPB --------------------------------------------------------------------------------------

struct BankKeyXml {
  std::string version;
  // A null key leaves PubKeyValue out, so the element carries only certificates and a version.
  EbicsKeyPtr key;  // modulus and exponent; none: left out
  std::vector<X509Ptr> certs;
};

// Writes an HPB response document: the authentication element, then the encryption element, each
// with optional X509Data, optional PubKeyValue and a version element, then HostID. An empty
// version string gives an empty version element.
std::string hpb_order_data(const BankKeyXml& x, const BankKeyXml& e) {
  auto info = [](const char* word, const BankKeyXml& k) {
    std::string out = std::string("<") + word + "PubKeyInfo>";
    if (!k.certs.empty()) {
      out += "<ds:X509Data>";
      for (const X509Ptr& c : k.certs) out += "<ds:X509Certificate>" + b64encode(c->der()) + "</ds:X509Certificate>";
      out += "</ds:X509Data>";
    }
    if (k.key)
      out += "<PubKeyValue><ds:RSAKeyValue><ds:Modulus>" + k.key->mod().base64 + "</ds:Modulus><ds:Exponent>" +
             k.key->exp().base64 + "</ds:Exponent></ds:RSAKeyValue></PubKeyValue>";
    return out + "<" + word + "Version>" + k.version + "</" + word + "Version></" + word + "PubKeyInfo>";
  };
  return std::string("<HPBResponseOrderData xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"") + kDs + "\">" +
         info("Authentication", x) + info("Encryption", e) + "<HostID>KESTRUMT</HostID></HPBResponseOrderData>";
}

// The fixed transaction key is encrypted to the public half of the user's E002 key, and the order
// data is packed with that key; with_order_data false leaves the OrderData element out.
std::string hpb_answer(const std::string& order_data, bool with_order_data = true) {
  std::string key = "0123456789abcdef";
  std::string transfer =
      "<DataTransfer><DataEncryptionInfo authenticate=\"true\"><EncryptionPubKeyDigest "
      "Version=\"E002\" Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">AAAA"
      "</EncryptionPubKeyDigest><TransactionKey>" +
      public_half(test_key("E002 user"))->encrypt(key) + "</TransactionKey></DataEncryptionInfo>" +
      (with_order_data ? "<OrderData>" + pack(order_data, key) + "</OrderData>" : "") + "</DataTransfer>";
  return keymgmt_answer("", transfer);
}

// Only the public halves of the bank keys appear in answers and expected values.
EbicsKeyPtr bank_x() { return public_half(test_key("X002 bank")); }
EbicsKeyPtr bank_e() { return public_half(test_key("E002 bank")); }

TEST(Hpb, KeysBecomePendingAndTheirTextIsReturned) {
  auto client = scripted();
  client->answer = [](const std::string&) {
    return hpb_answer(hpb_order_data({"X002", bank_x(), {}}, {"E002", bank_e(), {}}));
  };
  std::string text = HPB(*client);
  const KeyRingPtr& r = client->bank()->keyring();
  // HPB stores the keys under the pending entry "~" plus the host id and leaves the active "@"
  // entry absent until activate_keys is called.
  EXPECT_TRUE(r->contains("~KESTRUMT"));
  EXPECT_FALSE(r->contains("@KESTRUMT"));
  EXPECT_EQ(client->bank()->keys().size(), 0u) << "the active keys stay as they were";
  // The returned text is the X key's str, a newline, then the E key's str.
  EXPECT_EQ(text, bank_x()->str() + "\n" + bank_e()->str());
  EXPECT_EQ(xml::Document::parse(client->posted[0]).root().local_name(), "ebicsNoPubKeyDigestsRequest");
  client->bank()->activate_keys();
  KeySet active = client->bank()->keys();
  EXPECT_EQ(active.get("X")->mod(), bank_x()->mod());
  // No certificates were sent, so after activation the E key's chain is empty.
  EXPECT_TRUE(active.get("E")->cert_chain().empty());
}

TEST(Hpb, CertificatesAttachToTheirKeyAndAVersionlessKeyComesFromItsCertificate) {
  EbicsKeyPtr e_private = copy_of("E002 bank");
  X509Ptr own = e_private->create_certificate(names("bank E002"));
  X509Ptr issuer = test_key("X002 issuer")->create_certificate(names("issuer"));
  auto client = scripted();
  client->answer = [&](const std::string&) {
    // The X element has no version and no key value, only a certificate made from the bank's
    // private X002 key; HPB must take both the key and the version X002 from that certificate. E
    // carries its own certificate and then the issuer's.
    return hpb_answer(hpb_order_data({"", nullptr, {test_key("X002 bank")->create_certificate(names("bank X002"))}},
                                     {"E002", bank_e(), {own, issuer}}));
  };
  HPB(*client);
  client->bank()->activate_keys();
  KeySet keys = client->bank()->keys();
  EXPECT_EQ(keys.get("X")->version(), "X002");
  EXPECT_EQ(keys.get("X")->mod(), bank_x()->mod());
  ASSERT_EQ(keys.get("E")->cert_chain().size(), 2u);
  EXPECT_EQ(keys.get("E")->cert_chain()[0]->der(), own->der());
  EXPECT_EQ(keys.get("E")->cert_chain()[1]->der(), issuer->der());
  // The X key keeps the single certificate that was sent for it.
  EXPECT_EQ(keys.get("X")->cert_chain().size(), 1u);
}

TEST(Hpb, BrokenAnswersStoreNothing) {
  X509Ptr foreign = test_key("X002 issuer")->create_certificate(names("not the bank's key"));
  // Five broken answers, each paired by index with the message expected below.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"certificate of another key", hpb_answer(hpb_order_data({"X002", bank_x(), {foreign}}, {"E002", bank_e(), {}}))},
      {"encryption key announced as X002", hpb_answer(hpb_order_data({"X002", bank_x(), {}}, {"X002", bank_e(), {}}))},
      {"unknown version", hpb_answer(hpb_order_data({"X003", bank_x(), {}}, {"E002", bank_e(), {}}))},
      {"no key at all", hpb_answer(hpb_order_data({"X002", bank_x(), {}}, {"", nullptr, {}}))},
      {"no order data", hpb_answer("", false)},
  };
  // Messages in the same order as the cases; each must come out as an Error.
  const char* messages[] = {"public keys do not match", "key type does not match key version",
                            "Unsupported key version \"X003\"", "'NoneType' object has no attribute 'version'",
                            "'NoneType' object has no attribute 'text'"};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto client = scripted();
    client->answer = [&](const std::string&) { return cases[i].second; };
    try {
      HPB(*client);
      ADD_FAILURE() << cases[i].first << ": no error";
    } catch (const Error& e) { EXPECT_STREQ(e.what(), messages[i]) << cases[i].first; }
    // No broken answer leaves a pending entry in the ring.
    EXPECT_FALSE(client->bank()->keyring()->contains("~KESTRUMT")) << cases[i].first;
  }
}

// --- key replacement: what comes before anything is made or sent -----------------------------

TEST(KeyReplacement, RingWithoutPassphraseIsRefusedFirst) {
  using Order = std::function<void(EbicsClient&)>;
  // PUB asks for 1024 bits so that the passphrase check is shown to come before any bit-length
  // check; HCS asks for 2048 bits and version A005.
  const std::pair<const char*, Order> orders[] = {
      {"PUB", [](EbicsClient& c) { PUB(c, 1024); }},  // the passphrase comes before the bit length
      {"HCA", [](EbicsClient& c) { HCA(c); }},
      {"HCS", [](EbicsClient& c) { HCS(c, 2048, "A005"); }},
  };
  for (const auto& [name, order] : orders) {
    auto client = scripted("H004", user_keys(), false);
    // The user's A key is kept to show, by pointer equality, that the key set was not replaced.
    EbicsKeyPtr before = client->user()->keys().get("A");
    try {
      order(*client);
      ADD_FAILURE() << name << ": no error";
    } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "passphrase required to store private keys") << name; }
    EXPECT_TRUE(client->posted.empty());
    EXPECT_EQ(client->user()->keys().get("A"), before);
  }
  // A client without a user must throw AttributeError from PUB.
  auto nobody = std::make_shared<Scripted>(scripted()->bank(), nullptr);
  EXPECT_THROW(PUB(*nobody), AttributeError);
}

TEST(KeyReplacement, KeyFileFolderMustTakeANewFile) {
  // The folder name carries the process id, so parallel runs do not share a folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("keymgmt-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The key file lies in a missing subfolder "gone"; HCA must find that no new file can be created
  // there and fail with ENOENT before making keys or posting.
  KeyRingPtr r = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), (dir / "gone" / "keys.json").string(),
                                           PBKDF2::of_text("passphrase12"));
  auto user = std::make_shared<User>(r, "PARTNER1", "USER0001");
  user->set_keys(user_keys());
  auto client = std::make_shared<Scripted>(std::make_shared<IdBank>(r, kHost, "https://bank.invalid/ebics"), user);
  try {
    HCA(*client);
    FAIL() << "no error";
  } catch (const OSError& e) { EXPECT_EQ(e.err(), ENOENT); }
  EXPECT_TRUE(client->posted.empty());
  // The failed probe must leave neither a file nor a folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the probe leaves nothing behind";
  std::filesystem::remove_all(dir);
}

// --- several entries, one write ------------------------------------------------------------------

// A table that counts how often the key file is written from it, and
// notes the entries read from it.
struct CountingStore final : EntryStore {
  // table holds the entries, and each override forwards to it; only get and snapshot add anything.
  JsonStore table;
  // snapshots points at the caller's counter, which snapshot increments, so the counter counts
  // writes of the key file.
  int* snapshots;
  // reads lists entry names in the order get was called; mutable because get is const.
  mutable std::vector<std::string> reads;
  explicit CountingStore(int* n) : snapshots(n) {}
  std::optional<Json> get(const std::string& name) const override {
    reads.push_back(name);
    return table.get(name);
  }
  void set(const std::string& name, const Json& value) override { table.set(name, value); }
  void erase(const std::string& name) override { table.erase(name); }
  bool contains(const std::string& name) const override { return table.contains(name); }
  void move(const std::string& from, const std::string& to) override { table.move(from, to); }
  std::vector<std::string> names() const override { return table.names(); }
  Json snapshot() const override {
    ++*snapshots;
    return table.snapshot();
  }
};

TEST(KeyRingEntries, StoredTogetherInOneWrite) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("keyring-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int writes = 0;
  KeyRing r(std::make_unique<CountingStore>(&writes), (dir / "keys.json").string(), PBKDF2::of_text("passphrase12"));
  r.set_pbkdf_iterations(1000);
  KeySet old = user_keys(), fresh = user_keys();
  // Both entries are set in one call with one write; the lower-case backup name is stored
  // upper-cased, as the checks below show.
  r.set_entries({{"#user_backup_2024-03-01_09:15:30", old}, {"#USER", fresh}});
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(r.contains("#USER_BACKUP_2024-03-01_09:15:30"));
  std::string file = read_key_file((dir / "keys.json").string()).dump();
  EXPECT_NE(file.find("#USER_BACKUP_2024-03-01_09:15:30"), std::string::npos);
  EXPECT_NE(file.find("\"#USER\""), std::string::npos);

  // A key that cannot be stored stops both entries before either changes.
  KeySet with_public{{"A", public_half(test_key("A006 user"))}};
  // The second entry holds only a public key, so the call throws ValueError before either entry is
  // added or replaced and before any write.
  EXPECT_THROW(r.set_entries({{"#NEXT", fresh}, {"#USER", with_public}}), ValueError);
  EXPECT_FALSE(r.contains("#NEXT"));
  EXPECT_EQ(r.get("#USER")->get("A")->mod(), fresh.get("A")->mod());
  EXPECT_EQ(writes, 1);

  // A failed write keeps the entries in the ring, for a save elsewhere.
  std::filesystem::remove_all(dir);
  EXPECT_THROW(r.set_entries({{"#LATER", fresh}}), OSError);
  EXPECT_TRUE(r.contains("#LATER"));
}

// --- pending entries named by a new user --------------------------------------------------------

// The WARNINGs, their arguments put in; installed for its lifetime.
struct Warnings final : log::Sink {
  // While on is false, enabled refuses every level, so the logger neither formats nor writes.
  bool on = true;
  std::vector<std::string> records;
  Warnings() { log::set_sink(this); }
  ~Warnings() override { log::set_sink(nullptr); }
  // Only WARNING and higher are taken while on is true.
  bool enabled(std::string_view, int level) override { return on && level >= log::WARNING; }
  // Each '%' and the character after it are replaced by the next argument, a string as is or an
  // integer through to_string; "%s (%s)" with "a" and "PUB" gives "a (PUB)". A '%' at the very end
  // stays literal, and args.at throws when placeholders outnumber arguments.
  void write(std::string_view, int, std::string_view format, const std::vector<log::Arg>& args, bool) override {
    std::string text;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%' || i + 1 == format.size()) {
        text += format[i];
        continue;
      }
      const log::Arg& arg = args.at(next++);
      text += std::holds_alternative<std::string>(arg) ? std::get<std::string>(arg)
                                                       : std::to_string(std::get<long long>(arg));
      ++i;
    }
    records.push_back(std::move(text));
  }
};

// The pending entry of a key change on a day of March 2025.
std::string pending_name(int day) {
  // Days below ten get a leading zero, so day 3 gives "03" and the names sort in day order.
  return std::string("#USER_PENDING_2025-03-") + (day < 10 ? "0" : "") + std::to_string(day) + "_10:00:00";
}

TEST(PendingEntries, ANewUserReadsTheNewestTenForItsWarningOnly) {
  int writes = 0;
  auto store = std::make_unique<CountingStore>(&writes);
  CountingStore& table = *store;
  auto ring = std::make_shared<KeyRing>(std::move(store), std::nullopt, PBKDF2::of_text("passphrase12"));
  ring->set_pbkdf_iterations(1000);
  const KeySet current = user_keys();
  ring->set("#USER", current);
  // Twelve key changes, a day apart: PUB, HCA, HCS, PUB, ...
  const char* const orders[] = {"PUB", "HCA", "HCS"};
  std::vector<std::string> newest;
  for (int day = 1; day <= 12; ++day) {
    // Orders cycle with the day: day 1 PUB, day 2 HCA, day 3 HCS, day 4 PUB, and so on. PUB
    // replaces only A, HCA only E and X, HCS all three, and pending_order must name the order from
    // which keys differ from current.
    const std::string order = orders[(day - 1) % 3];
    KeySet keys = current;
    if (order != "HCA") keys.put("A", test_key("A005 new"));
    if (order != "PUB") {
      keys.put("E", test_key("E002 new"));
      keys.put("X", test_key("X002 new"));
    }
    const std::string name = pending_name(day);
    ring->set(name, keys);
    // Days 3 to 12 are the newest ten, collected oldest first as "'name' (order)".
    if (day > 2) newest.push_back("'" + name + "' (" + order + ")");
    EXPECT_EQ(pending_order(*ring, name, current), order);
  }
  // An entry whose keys equal current, and a comparison against an empty set, both give no order.
  EXPECT_EQ(pending_order(*ring, "#USER", current), std::nullopt);
  EXPECT_EQ(pending_order(*ring, "#USER_PENDING_2025-03-01_10:00:00", KeySet{}), std::nullopt);

  Warnings warnings;
  warnings.on = false;
  table.reads.clear();
  // With warnings off, creating a user reads only "#USER" and none of the pending entries.
  User unheard(ring, "PARTNER1", "USER0001");
  EXPECT_EQ(table.reads, std::vector<std::string>{"#USER"}) << "no derivation for a record no one sees";
  EXPECT_TRUE(warnings.records.empty());

  warnings.on = true;
  table.reads.clear();
  // With warnings on, the user reads "#USER" and then the ten newest pending entries, oldest
  // first; days 1 and 2 are never read, although the warning still counts all twelve.
  User warned(ring, "PARTNER1", "USER0001");
  std::vector<std::string> read{"#USER"};
  for (int day = 3; day <= 12; ++day) {
    read.push_back(pending_name(day));
  }
  EXPECT_EQ(table.reads, read);
  std::string listed;
  for (const std::string& entry : newest) listed += (listed.empty() ? "" : ", ") + entry;
  // A single warning names the total of 12 and lists the newest ten in day order.
  EXPECT_EQ(warnings.records,
            std::vector<std::string>{"the key ring holds 12 entries of key changes that got no answer, the newest "
                                     "ten: " +
                                     listed +
                                     "; the bank may hold them: find out which keys it holds before anything else "
                                     "(README: \"After a key change without an answer\")"});
}

}  // namespace
}  // namespace kestrum::ebics
