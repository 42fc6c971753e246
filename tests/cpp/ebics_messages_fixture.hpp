// Shared pieces of the EBICS request tests: a client whose settings the
// tests set field by field, its keys, a bank answer signed the way the
// protocol prescribes, and the schemas of the protocol versions.
#pragma once
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codecs.hpp"
#include "ebics/keys/ebics_key.hpp"
#include "ebics/messages/context.hpp"
#include "ebics/setup/setup.hpp"
#include "xml/document.hpp"
#include "xml/serialize.hpp"

namespace kestrum::ebics::testing {

// What the module's set-up fixes when it is loaded.
inline const bool kProductVersionSet = [] {
  // The lambda runs once, during static initialisation, because an inline variable has one
  // definition shared by every file that includes this header. The bool exists only so the call to
  // set_product_version has a place to run from.
  set_product_version("4.4.1");
  return true;
}();

// One key per version and role, generated once for the whole suite.
inline const EbicsKeyPtr& test_key(const std::string& name) {
  // Keys are cached by their full name and made on first use. The first four characters give the
  // version passed to generate, and the rest tells roles apart, so "X002 bank" and "X002 other"
  // are two different 2048-bit keys of one version. The returned reference stays valid because
  // inserting into a std::map never moves existing entries.
  static std::map<std::string, EbicsKeyPtr> keys;
  auto& k = keys[name];
  // On a name shorter than four characters, substr(0, 4) yields the whole name.
  if (!k) k = EbicsKey::generate(name.substr(0, 4), 2048);
  return k;
}

// Rebuilds a key of the same version from nothing but the public DER, with no third argument. The
// fake client holds the bank keys in this form, and the tests verify user signatures with it.
inline EbicsKeyPtr public_half(const EbicsKeyPtr& key) {
  return EbicsKey::from_bytes(key->version(), key->key()->public_der(), std::nullopt);
}

// Each override returns a plain public field, so a test reconfigures the client by assigning
// fields before it builds or sends a request. Every user-related getter throws no_user_error while
// has_user is false. A key type missing from either map raises KeyError carrying the type letter.
struct FakeClient : ClientContext {
  std::string version_ = "H004";
  std::string host = "KESTRUMT";
  std::string url_ = "https://bank.invalid/ebics";
  // Only the public halves of the bank's X and E keys are held here. Tests erase one entry, or
  // clear both, to provoke the missing-bank-key errors.
  std::map<char, EbicsKeyPtr> bank_keys{{'X', public_half(test_key("X002 bank"))},
                                        {'E', public_half(test_key("E002 bank"))}};
  bool has_user = true;
  std::string partner = "PARTNER1", user = "USER0001", system;
  bool manual = false;
  // Full key pairs, so that requests can really be signed. The 'A' entry defaults to A006, and
  // tests replace it to get A005 signatures.
  std::map<char, EbicsKeyPtr> user_keys{
      {'A', test_key("A006 user")}, {'X', test_key("X002 user")}, {'E', test_key("E002 user")}};
  std::optional<double> timeout_ = 30;
  bool verified = true;
  bool dry = false;
  // The bank: answers one posted request. Unset: nothing may be posted.
  std::function<std::string(const std::string&)> bank;
  // Mutable because post() is const in the interface. Every body is recorded before the bank is
  // consulted, so even a post that throws is counted.
  mutable std::vector<std::string> posted;

  std::string version() const override { return version_; }
  std::string host_id() const override { return host; }
  std::string url() const override { return url_; }
  size_t bank_key_count() const override { return bank_keys.size(); }
  EbicsKeyPtr bank_key(char type) const override {
    auto it = bank_keys.find(type);
    if (it == bank_keys.end()) throw KeyError(std::string(1, type));
    return it->second;
  }
  std::string partner_id() const override { return user_field(partner, "partnerid"); }
  std::string user_id() const override { return user_field(user, "userid"); }
  std::string system_id() const override { return user_field(system, "systemid"); }
  bool manual_approval() const override {
    if (!has_user) throw no_user_error("manual_approval");
    return manual;
  }
  EbicsKeyPtr user_key(char type) const override {
    if (!has_user) throw no_user_error("_keys");
    auto it = user_keys.find(type);
    if (it == user_keys.end()) throw KeyError(std::string(1, type));
    return it->second;
  }
  std::optional<double> timeout() const override { return timeout_; }
  bool check_ssl_certificates() const override { return verified; }
  bool dry_run() const override { return dry; }
  // Ignores the URL, the flag and the timeout. It records the body, throws when no bank function
  // is set, and otherwise returns status 200 with the bank function's text as the body.
  HttpResponse post(const std::string&, std::string_view data, bool, std::optional<double>) const override {
    posted.emplace_back(data);
    if (!bank) throw RuntimeError("unexpected post");
    return {200, {}, bank(std::string(data))};
  }

 private:
  // The one gate for partner, user and system id. The field name passed in becomes the argument of
  // no_user_error.
  std::string user_field(const std::string& value, const char* name) const {
    if (!has_user) throw no_user_error(name);
    return value;
  }
};

// A transaction answer in the H004 namespace. Each field is written as
// given; an empty optional leaves the element out.
struct Answer {
  // With every default in place, the answer carries OK codes and a signed body code, and it
  // verifies under the bank's X002 key.
  std::optional<std::string> header_code = "000000";
  std::optional<std::string> report_text = "[EBICS_OK] OK";
  std::optional<std::string> body_code = "000000";
  bool body_code_signed = true;
  // Written only into the SignedInfo. The digest itself is always SHA-256, so changing this string
  // tests only how the verifier treats the declared method.
  std::string digest_method = "http://www.w3.org/2001/04/xmlenc#sha256";
  std::string extra_root;                      // appended after the body, e.g. a second header
  std::string extra_header;                    // appended inside the header, after mutable
  // When set, it is written verbatim as the SignatureValue, whatever signature was computed.
  std::optional<std::string> signature_value;  // in place of the signature made
  bool sign = true;
  // Replaces the first Base64 character of the digest, so the declared digest no longer matches
  // the signed parts.
  bool tamper_digest = false;
  bool wrong_key = false;
};

// Builds the answer by plain concatenation, with no escaping. The signature argument becomes the
// content of AuthSignature. The elements marked for authentication are the header,
// DataEncryptionInfo, the body ReturnCode when body_code_signed, and any marked elements in the
// extra strings. OrderData stays unmarked.
inline std::string answer_xml(const Answer& a, const std::string& signature) {
  std::string s =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<ebicsResponse xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "Version=\"H004\" Revision=\"1\">"
      "<header authenticate=\"true\"><static><TransactionID>0123456789ABCDEF0123456789ABCDEF</TransactionID>"
      "<NumSegments>2</NumSegments></static><mutable><TransactionPhase>Initialisation</TransactionPhase>"
      "<SegmentNumber lastSegment=\"false\">1</SegmentNumber><OrderID>A001</OrderID>";
  // An empty optional omits the whole element, not just its text.
  if (a.header_code) s += "<ReturnCode>" + *a.header_code + "</ReturnCode>";
  if (a.report_text) s += "<ReportText>" + *a.report_text + "</ReportText>";
  s += "</mutable>" + a.extra_header + "</header>";
  // The AuthSignature element sits between the header and the body, and only when sign is true.
  if (a.sign) s += "<AuthSignature>" + signature + "</AuthSignature>";
  s += "<body><DataTransfer><DataEncryptionInfo authenticate=\"true\"><EncryptionPubKeyDigest Version=\"E002\" "
       "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">AAAA</EncryptionPubKeyDigest>"
       "<TransactionKey>S0VZ</TransactionKey></DataEncryptionInfo><OrderData>ZGF0YQ==</OrderData></DataTransfer>";
  // body_code_signed decides whether the body's ReturnCode counts among the digested elements.
  if (a.body_code)
    s += std::string("<ReturnCode") + (a.body_code_signed ? " authenticate=\"true\"" : "") + ">" + *a.body_code +
         "</ReturnCode>";
  s += "</body>" + a.extra_root + "</ebicsResponse>";
  return s;
}

// The answer with its authentication signature, made with the bank's
// authentication key (or another key when wrong_key).
inline std::string signed_answer(const Answer& a) {
  // There are three renderings. The first, with an empty AuthSignature, gives the digest. The
  // second adds SignedInfo so that it can be canonicalised in its place. The third adds the
  // SignatureValue. AuthSignature is never marked, so filling it changes none of the digested
  // bytes.
  if (!a.sign) return answer_xml(a, "");
  std::string unsigned_doc = answer_xml(a, "");
  xml::Document parsed = xml::Document::parse(unsigned_doc);
  std::string joined;
  // Pre-order walk in document order that keeps descending into marked elements. A marked element
  // inside another one is therefore canonicalised once within its parent and once more on its own.
  auto visit = [&](auto& self, xml::Element e) -> void {
    if (e.attr("authenticate") == "true") joined += xml::c14n(e);
    for (xml::Element c : e.children()) self(self, c);
  };
  visit(visit, parsed.root());
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string digest_b64 = b64encode(std::string_view(reinterpret_cast<const char*>(digest), 32));
  // Whatever the first character was, the result differs from it: 'A' becomes 'B', and anything
  // else becomes 'A'.
  if (a.tamper_digest) digest_b64[0] = digest_b64[0] == 'A' ? 'B' : 'A';
  std::string signed_info =
      "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"#xpointer(//*[@authenticate='true'])\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" +
      a.digest_method + "\"/><ds:DigestValue>" + digest_b64 + "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
  xml::Document with_info = xml::Document::parse(answer_xml(a, signed_info));
  // SignedInfo is canonicalised inside the parsed document rather than from the string fragment.
  // Inclusive canonicalisation then writes out the namespace declarations in scope on the root,
  // the default H004 one and ds, and those bytes are what gets signed.
  std::string c14n_info = xml::c14n(with_info.root().find("AuthSignature/SignedInfo"));
  // "X002 other" is a separate generated key of the same version. The signature is well formed but
  // does not verify under the bank key the client holds.
  const EbicsKeyPtr& key = test_key(a.wrong_key ? "X002 other" : "X002 bank");
  // value_or takes its fallback as an already evaluated argument, so key->sign runs even when
  // signature_value is set.
  return answer_xml(a, signed_info + "<ds:SignatureValue>" + a.signature_value.value_or(key->sign(c14n_info)) +
                           "</ds:SignatureValue>");
}

// The schemas of the request documents; validate() returns the errors, empty
// for a valid document. Nothing is fetched from the network.
class Schema {
 public:
  explicit Schema(std::string path) : path_(std::move(path)) {
    static bool once = [] {
      // Kept in a static so that the captureless lambda can reach it, since only such a lambda
      // converts to the plain function pointer libxml2 expects.
      static xmlExternalEntityLoader fallback = xmlGetExternalEntityLoader();
      xmlSetExternalEntityLoader([](const char* url, const char* id, xmlParserCtxtPtr ctxt) -> xmlParserInputPtr {
        if (url && std::string_view(url).find("://") != std::string_view::npos &&
            !std::string_view(url).starts_with("file://"))
          return nullptr;
        return fallback(url, id, ctxt);
      });
      return true;
    }();
    (void)once;
    // On a missing file, schema_ stays null and loaded() reports false. Callers see the reason
    // through error().
    if (!std::filesystem::is_regular_file(path_)) {
      error_ = "no such file";
      return;
    }
    kestrum::Handle<xmlSchemaFreeParserCtxt> ctxt(xmlSchemaNewParserCtxt(path_.c_str()));
    // libxml2 parse messages are collected into error_. The generic text is used only when
    // compilation failed without any message.
    xmlSchemaSetParserStructuredErrors(ctxt.get(), collect, &error_);
    schema_.reset(xmlSchemaParse(ctxt.get()));
    if (!schema_ && error_.empty()) error_ = "does not compile";
  }
  bool loaded() const { return schema_ != nullptr; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

  // Returns the concatenated libxml2 messages, or an empty string only when parsing succeeded and
  // xmlSchemaValidateDoc returned 0. XML_PARSE_NONET keeps the document itself from loading
  // anything over the network. A nonzero result with no message becomes "invalid (rc)".
  std::string validate(const std::string& bytes) const {
    if (!schema_) return "schema " + path_ + " not loaded: " + error_;
    kestrum::Handle<xmlFreeDoc> doc(
        xmlReadMemory(bytes.data(), int(bytes.size()), "request.xml", nullptr, XML_PARSE_NONET));
    if (!doc) return "not well-formed";
    std::string errors;
    kestrum::Handle<xmlSchemaFreeValidCtxt> v(xmlSchemaNewValidCtxt(schema_.get()));
    xmlSchemaSetValidStructuredErrors(v.get(), collect, &errors);
    int rc = xmlSchemaValidateDoc(v.get(), doc.get());
    if (rc != 0 && errors.empty()) errors = "invalid (" + std::to_string(rc) + ")";
    return errors;
  }

 private:
  // Appends each message's text as is, with no separator between messages.
  static void collect(void* out, xmlErrorPtr e) {
    if (e && e->message) *static_cast<std::string*>(out) += e->message;
  }

  std::string path_;
  std::string error_;
  kestrum::Handle<xmlSchemaFree> schema_;
};

// The schema folder: the one KESTRUM_SCHEMAS names, else the clone's own
// tests/schemas.
inline std::string schemas_dir() {
  // The environment variable counts only when it is set and non-empty. Otherwise the
  // KESTRUM_TEST_SCHEMAS macro supplied at build time is used.
  const char* named = std::getenv("KESTRUM_SCHEMAS");
  return named && *named ? named : KESTRUM_TEST_SCHEMAS;
}

// A schema that is missing or does not compile fails every test that asks
// for it, naming the file.
inline const Schema& schema_for(const std::string& name) {
  // Each schema is compiled once per name and kept for the whole run. A name missing from the
  // table makes files.at throw std::out_of_range. A schema that failed to load stays cached, so
  // every later call records a failure again and still returns it, and its validate() then returns
  // the "not loaded" text.
  static std::map<std::string, std::unique_ptr<Schema>> cache;
  static const std::map<std::string, std::string> files = {
      {"H004", "ebics-H004/ebics_H004.xsd"},
      {"H003", "ebics-H003/ebics.xsd"},
      {"S001", "ebics-H004/ebics_signature.xsd"},
      {"H000", "ebics-H004/ebics_hev.xsd"},
  };
  auto& s = cache[name];
  if (!s) s = std::make_unique<Schema>(schemas_dir() + "/" + files.at(name));
  if (!s->loaded())
    ADD_FAILURE() << "XML schema " << s->path() << ": " << s->error()
                  << " (the clone's tests/schemas, or the folder KESTRUM_SCHEMAS names)";
  return *s;
}

}  // namespace kestrum::ebics::testing
