/*
 * Builds, signs, sends and checks EBICS request documents. Each EbicsRequest factory fills its own
 * libxml document from the client context. render() fills the AuthSignature slot by digesting
 * every element marked authenticate="true" and signing SignedInfo with the user's X key. send()
 * renders, posts through the context and reads the answer, turning return codes of 60000 and above
 * into technical or functional errors. Response::read checks an answer's digest, signature and
 * layout against the bank's X key and records its signed elements; after that, find and findall
 * return only elements inside them.
 */
#include "ebics/messages/requests.hpp"

#include <libxml/tree.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/codecs.hpp"
#include "core/dates.hpp"
#include "core/handle.hpp"
#include "core/log.hpp"
#include "core/pytext.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/errors.hpp"
#include "ebics/messages/order_params.hpp"
#include "ebics/setup/setup.hpp"
#include "xml/format.hpp"
#include "xml/maker.hpp"
#include "xml/ns.hpp"
#include "xml/path.hpp"
#include "xml/serialize.hpp"

namespace kestrum::ebics {

namespace {

constexpr const char* kLogger = "kestrum.ebics";
constexpr const char* kC14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* kMissingBankKeys = "Bank public keys missing (call HPB first)";
constexpr const char* kUnexpectedStructure = "Unexpected response structure";
// An answer marks a handful of elements (header, DataEncryptionInfo, a
// return code...). Each marked element is canonicalised with its subtree,
// so marked elements inside marked elements, or very many of them, would
// cost time and memory far beyond the answer's size before the digest is
// compared: such answers are refused first.
constexpr size_t kMaxMarkedInAnswer = 16;

// Returns the 32 raw digest bytes, not hex; callers Base64-encode them where text is needed.
std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// An element only for a value that is set (not empty).
xml::Element optional_leaf(xml::ElementMaker& E, std::string_view tag, std::string_view value) {
  return value.empty() ? xml::Element() : E(tag, value);
}

// The marked elements of a document, in document order; `nested` tells
// whether one of them lies inside another.
std::vector<xml::Element> marked(xml::Element root, bool* nested = nullptr) {
  // Depth-first walk over the sibling chains in document order. `inside` carries whether an
  // ancestor is marked, so a marked element under another sets *nested, and the walk still
  // descends into marked subtrees. Only the exact attribute value "true" marks an element.
  std::vector<xml::Element> out;
  auto visit = [&](auto& self, xmlNode* n, bool inside) -> void {
    for (; n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      const bool is_true = xml::Element(n).attr("authenticate") == "true";
      if (is_true) {
        out.emplace_back(n);
        if (inside && nested) *nested = true;
      }
      self(self, n->children, inside || is_true);
    }
  };
  if (root) visit(visit, root.node(), false);
  return out;
}

// SHA-256 over the joined canonical forms of the marked elements.
std::string digest_of_marked(xml::Element root) {
  // The canonical forms are concatenated in document order with no separator, the same way
  // Response::read recomputes the digest of an answer.
  std::string joined;
  for (xml::Element e : marked(root)) joined += xml::c14n(e);
  return sha256(joined);
}

// The first child element of `parent` with that local name, any namespace.
xml::Element child_named(xml::Element parent, std::string_view local) {
  // Matches by local name only, so an element in any namespace counts; the first match in child
  // order wins.
  for (xml::Element c : xml::each_child(parent))
    if (c.local_name() == local) return c;
  return {};
}

// Counts with the same local-name test as child_named, so duplicates that child_named would hide
// behind the first match are seen.
size_t count_children(xml::Element parent, std::string_view local) {
  size_t n = 0;
  for (xml::Element c : xml::each_child(parent)) n += c.local_name() == local;
  return n;
}

// Removes an element's children, text and attributes.
void clear(xml::Element e) {
  // Each child's next pointer is taken before the child is detached or removed, because after that
  // the child no longer sits in the list.
  xmlNode* n = e.node();
  for (xmlNode* c = n->children; c;) {
    xmlNode* next = c->next;
    if (c->type == XML_ELEMENT_NODE)
      xml::detach(c);
    else
      xml::remove_node(c);
    c = next;
  }
  while (n->properties) xmlRemoveProp(n->properties);
}

// A return code as Python's int() reads it.
int return_code(const std::string& text) {
  // Values needing more than 30 bits are refused, so the result always fits an int: "091005" reads
  // as 91005 and "-1" as -1.
  BigNum n = detail::parse_int(text, 10);
  if (BN_num_bits(n.get()) > 30) throw ValueError("return code out of range: " + pytext::repr(text));
  int v = int(BN_get_word(n.get()));
  return BN_is_negative(n.get()) ? -v : v;
}

// Converts a document to UTF-8 text for the log, using the encoding its XML declaration names. An
// unknown encoding or a failed conversion falls back to bytes2string on the raw bytes.
std::string decode_for_log(std::string_view bytes) {
  std::string encoding = xml::get_xml_encoding(bytes);
  if (encoding == "utf-8" || encoding == "utf8") return bytes2string(bytes);
  UErrorCode status = U_ZERO_ERROR;
  Handle<ucnv_close> conv(ucnv_open(encoding.c_str(), &status));
  if (U_FAILURE(status)) return bytes2string(bytes);
  icu::UnicodeString text(bytes.data(), int32_t(bytes.size()), conv.get(), status);
  // The converter is released once the text is built, before the status is examined.
  conv.reset();
  std::string out;
  if (U_FAILURE(status)) return bytes2string(bytes);
  return text.toUTF8String(out);
}

// The first `c` at or after a position, for positions that never go back:
// each stretch of the text is searched once.
class NextOf {
 public:
  NextOf(std::string_view text, char c) : text_(text), c_(c) {}
  // A cached hit stays valid while pos lies between the last search start and that hit, since no
  // `c` stands in that stretch. A pos past the hit, or before the start, searches again. In
  // "a>b>c", pos 0 finds 1, pos 1 reuses 1, and pos 2 searches and finds 3. Once found_ is npos,
  // every later pos reuses it.
  size_t operator()(size_t pos) {
    if (!searched_ || pos < from_ || pos > found_) {
      from_ = pos;
      found_ = text_.find(c_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  // searched_ tells whether from_ and found_ hold a search yet; from_ is where that search began,
  // and found_ is its hit or npos.
  bool searched_ = false;
  size_t from_ = 0, found_ = 0;
};

// A character of a tag name as the mask reads it: a word character
// (letters, marks, decimal digits, connector punctuation, the two joiners)
// or "-" or ":".
bool is_name_char(UChar32 c) {
  // ASCII is decided directly. Beyond it, ICU properties decide (alphabetic, marks, decimal
  // digits, connector punctuation), plus the two joiners U+200C and U+200D.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == ':';
  if (c == 0x200C || c == 0x200D) return true;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK));
}

// Where the run of name characters that starts at `pos` ends.
size_t name_run_end(std::string_view t, size_t pos) {
  // Decodes one UTF-8 code point at a time. An ill-formed sequence gives a negative c and ends the
  // run like any non-name character, so the returned position always lies on a code-point
  // boundary.
  while (pos < t.size()) {
    size_t next = pos;
    UChar32 c;
    U8_NEXT(t.data(), next, t.size(), c);
    if (c < 0 || !is_name_char(c)) break;
    pos = next;
  }
  return pos;
}

// A substring test, so names such as "ds:SignatureValue" or "UserOrderData" also count, as the
// pattern's name prefix [\w\-:]* allows.
bool names_masked_element(std::string_view name) {
  return name.find("OrderData") != std::string_view::npos || name.find("SignatureValue") != std::string_view::npos;
}

// Requests and answers alike are masked before they reach the log format.
void log_document(const char* format, std::string_view document) {
  log::debug(kLogger, format, {mask_for_log(document)});
}

}  // namespace

// The masking is a single pass over the text, each character looked at a
// bounded number of times: answers come from outside, and a pattern that
// backtracks would take quadratic time on a crafted one before it is even
// parsed. It masks what the pattern
//   (<[\w\-:]*(OrderData|SignatureValue)[^>]*>)[^<]*(</[\w\-:]*(OrderData|SignatureValue)[^>]*>)
// finds, replaced by its two tags around "[...]".
std::string mask_for_log(std::string_view document) {
  // The bytes are decoded first, so positions refer to the UTF-8 text, and the result is masked
  // text rather than the original bytes.
  const std::string text = decode_for_log(document);
  const std::string_view t = text;
  const size_t npos = std::string_view::npos;
  // There are three separate cursors because the positions each one is asked about only grow
  // within its own role. Sharing one cursor would make positions go back, and stretches would be
  // searched again.
  NextOf gt_after_open(t, '>'), lt_after_open(t, '<'), gt_after_close(t, '>');
  // The closing tag starting at a '<' (its end, or npos), kept for the
  // next opening tag that reaches the same one.
  size_t close_at = npos, close_end = npos;
  std::string out;
  out.reserve(t.size());
  size_t copied = 0;
  // Every '<' is a possible opening tag; when a candidate fails, the search goes on from the next
  // '<', as the pattern's next attempt would.
  for (size_t p = t.find('<'); p != npos; p = t.find('<', p + 1)) {
    size_t run = name_run_end(t, p + 1);
    // The name run must contain OrderData or SignatureValue; for "<OrderData>" the run is
    // "OrderData".
    if (!names_masked_element(t.substr(p + 1, run - p - 1))) continue;
    size_t open_gt = gt_after_open(run);
    // With no '>' after this name there is none after any later name either, since later names
    // start further on.
    if (open_gt == npos) break;  // no tag can end any more
    size_t q = lt_after_open(open_gt + 1);
    // q is the first '<' after the opening tag, which is where [^<]* ends; the content can hold no
    // '<', so a nested element ends the attempt at its own tag.
    if (q == npos) break;
    // When a later candidate '<' lies inside the first tag (in an attribute value, say), both
    // reach the same q, and the closing tag found for it is reused rather than parsed again.
    if (q != close_at) {
      close_at = q;
      close_end = npos;
      // Only "</" followed by a masked name counts as a closing tag: at "</OrderData>" the run
      // after "</" is "OrderData", and close_end lands one past its '>'.
      if (q + 1 < t.size() && t[q + 1] == '/') {
        size_t close_run = name_run_end(t, q + 2);
        if (names_masked_element(t.substr(q + 2, close_run - q - 2))) {
          size_t close_gt = gt_after_close(close_run);
          if (close_gt != npos) close_end = close_gt + 1;
        }
      }
    }
    // Without a fitting closing tag this '<' is no match, and the search moves on to the next '<',
    // which may lie inside the tag just tried.
    if (close_end == npos) continue;
    // For "<OrderData>abc</OrderData>", open_gt is 10, q is 14 and close_end is 26, so the output
    // is "<OrderData>[...]</OrderData>" and copying resumes at 26.
    out.append(t.substr(copied, open_gt + 1 - copied));
    out.append("[...]");
    out.append(t.substr(q, close_end - q));
    copied = close_end;
    // Matches never overlap, because the loop's next find starts at close_end.
    p = close_end - 1;  // the next search starts after the match
  }
  // Text after the last match is copied unchanged; with no match at all, the output equals the
  // decoded input.
  out.append(t.substr(copied));
  return out;
}

// --- Response ---------------------------------------------------------------

Response Response::read(std::string bytes, bool verify, const EbicsKeyPtr& bank_key) {
  // The document is parsed from bytes before they are moved into bytes_, since the move would
  // leave the argument empty. Without verify, the answer is returned as parsed and is not marked
  // verified, so find and findall see every element.
  Response r;
  r.doc_ = std::make_unique<xml::Document>(xml::Document::parse(bytes));
  r.bytes_ = std::move(bytes);
  xml::Element root = r.doc_->root();
  if (!verify) return r;

  xml::Element auth = child_named(root, "AuthSignature");
  if (!auth) throw EbicsVerificationError("Missing AuthSignature");
  // Nested marked elements, or more than kMaxMarkedInAnswer of them, are refused before any
  // canonicalisation work.
  bool nested = false;
  std::vector<xml::Element> signed_elements = marked(root, &nested);
  if (nested || signed_elements.size() > kMaxMarkedInAnswer) throw EbicsVerificationError(kUnexpectedStructure);
  std::string joined;
  for (xml::Element e : signed_elements) joined += xml::c14n(e);

  xml::Element signed_info = child_named(auth, "SignedInfo");
  if (!signed_info) throw EbicsVerificationError("Missing SignedInfo");
  // Only SHA-256 is taken: a digest the library cannot compute would leave
  // the content unchecked.
  std::optional<std::string> algorithm = signed_info.find("*/DigestMethod").attr("Algorithm");
  // The test is whether the lower-cased Algorithm value contains "sha256", so any URI naming
  // SHA-256 passes; a missing attribute becomes "" and is refused.
  const std::string name = ascii_lower(algorithm.value_or(""));
  if (name.find("sha256") == std::string::npos) throw EbicsVerificationError("Unsupported DigestMethod");
  std::optional<std::string> digest_value = signed_info.find("*/DigestValue").text();
  // The computed digest is Base64-encoded and compared as text with DigestValue; a missing
  // DigestValue counts as a mismatch.
  if (!digest_value || b64encode(sha256(joined)) != *digest_value) throw EbicsVerificationError("DigestValue mismatch");

  std::optional<std::string> signature = child_named(auth, "SignatureValue").text();
  bool valid = false;
  // The signature is checked over the canonical SignedInfo with the bank's X key. A missing
  // SignatureValue, a false verify result and text that is not Base64 all end in the same error.
  if (signature) {
    try {
      valid = bank_key->verify(xml::c14n(signed_info), *signature);
    } catch (const BinasciiError&) {}  // no Base64 at all: no signature either
  }
  if (!valid) throw EbicsVerificationError("Invalid SignatureValue");

  // What the client reads must be what the bank signed: one header, signed
  // as a whole, and at most one body and signature.
  xml::Element header = child_named(root, "header");
  // The header must itself be marked, so the signature covers all of it and not only parts inside
  // it.
  if (count_children(root, "header") != 1 || count_children(root, "body") > 1 ||
      count_children(root, "AuthSignature") > 1 || header.attr("authenticate") != "true")
    throw EbicsVerificationError(kUnexpectedStructure);

  // The node pointers are kept sorted so that is_signed can binary-search each ancestor.
  for (xml::Element e : signed_elements) r.signed_.push_back(e.node());
  std::sort(r.signed_.begin(), r.signed_.end());
  r.verified_ = true;
  // A return code outside the signed parts would stand for one the bank
  // did not sign.
  for (const char* path : {"header/mutable/ReturnCode", "body/ReturnCode"})
    for (xml::Element e : root.findall(path))
      if (!r.is_signed(e)) throw EbicsVerificationError(kUnexpectedStructure);
  return r;
}

// Walks from the element up through its element ancestors; it counts as signed when it or any
// ancestor is one of the answer's marked elements. The walk stops at the document node, which is
// not an element.
bool Response::is_signed(xml::Element e) const {
  for (xmlNode* n = e.node(); n && n->type == XML_ELEMENT_NODE; n = n->parent)
    if (std::binary_search(signed_.begin(), signed_.end(), n)) return true;
  return false;
}

// On a verified answer, unsigned matches are skipped; the first signed match in document order is
// returned, or a null element when none is signed.
xml::Element Response::find(std::string_view path) const {
  if (!verified_) return root().find(path);
  for (xml::Element e : root().findall(path))
    if (is_signed(e)) return e;
  return {};
}

// Unverified answers return every match; verified ones keep only the signed matches, in their
// order.
std::vector<xml::Element> Response::findall(std::string_view path) const {
  std::vector<xml::Element> all = root().findall(path);
  if (verified_) std::erase_if(all, [&](xml::Element e) { return !is_signed(e); });
  return all;
}

// Follows root, body, DataTransfer and OrderData by local name, taking the first child of each
// name.
std::optional<std::string> Response::order_data() const {
  return child_named(child_named(child_named(root(), "body"), "DataTransfer"), "OrderData").text();
}

// --- building ---------------------------------------------------------------

EbicsRequest::EbicsRequest(RequestKind kind, ClientContextPtr client)
    : kind_(kind), client_(std::move(client)), doc_(std::make_unique<xml::Document>()) {}
EbicsRequest::EbicsRequest(EbicsRequest&&) noexcept = default;
EbicsRequest& EbicsRequest::operator=(EbicsRequest&&) noexcept = default;
EbicsRequest::~EbicsRequest() = default;

namespace {

// The root of every document but the version request.
xml::Element frame(xml::ElementMaker& E, std::string_view root, const std::string& version, xml::Element header,
                   bool auth_signature, xml::Element body) {
  // The Version attribute comes from the client's version, and Revision is "1". AuthSignature is
  // an empty slot that render() fills; without it, render() returns the document unsigned.
  return E(root, xml::Attr{"Version", version}, xml::Attr{"Revision", "1"}, header,
           auth_signature ? E("AuthSignature") : xml::Element(), body);
}

// The digest element carries the key's version and the SHA-256 algorithm URI, with the key's
// Base64 hash as its text.
xml::Element key_digest(xml::ElementMaker& E, std::string_view tag, const EbicsKeyPtr& key) {
  return E(tag, xml::Attr{"Version", key->version()}, xml::Attr{"Algorithm", kSha256}, key->hash().base64);
}

// Only the count is checked; bank_key() for a letter the bank lacks still throws KeyError after
// this passes.
void require_bank_keys(const ClientContext& c) {
  if (c.bank_key_count() < 2) throw RuntimeError(kMissingBankKeys);
}

// The static header of a request that starts an order: the host id, for an
// authenticated one a nonce and the time, the customer and the product, then
// the order's own elements.
template <class... Order>
xml::Element order_static(xml::ElementMaker& E, const ClientContext& c, bool authenticated, const Order&... order) {
  // Nonce and Timestamp appear only in authenticated requests, each made when the element is
  // built. SystemID appears only for a non-empty system id. The order's own elements follow
  // Product in the order given.
  return E("static", E("HostID", c.host_id()), authenticated ? E("Nonce", nonce()) : xml::Element(),
           authenticated ? E("Timestamp", iso_timestamp()) : xml::Element(), E("PartnerID", c.partner_id()),
           E("UserID", c.user_id()), optional_leaf(E, "SystemID", c.system_id()),
           E("Product", xml::Attr{"Language", "de"}, product_name()), order...);
}

// The digests of the bank's keys that the request was made for.
xml::Element bank_key_digests(xml::ElementMaker& E, const EbicsKeyPtr& x, const EbicsKeyPtr& e) {
  // The Authentication digest comes first, then the Encryption digest, from the bank's X and E
  // keys.
  return E("BankPubKeyDigests", key_digest(E, "Authentication", x), key_digest(E, "Encryption", e));
}

// The header of a request inside a running transaction: its id and the
// phase's elements.
template <class... Phase>
xml::Element transaction_header(xml::ElementMaker& E, const ClientContext& c, std::string_view trans_id,
                                const Phase&... phase) {
  // The static part holds only HostID and TransactionID; the phase elements go into mutable in the
  // order given.
  return E("header", xml::Attr{"authenticate", "true"},
           E("static", E("HostID", c.host_id()), E("TransactionID", trans_id)), E("mutable", phase...));
}

// lastSegment is the text "true" or "false", and the number is written exactly as given.
xml::Element segment_number(xml::ElementMaker& E, std::string_view number, bool last) {
  return E("SegmentNumber", xml::Attr{"lastSegment", last ? "true" : "false"}, number);
}

}  // namespace

// The version request uses the "H000" namespace and carries only HostID, with no Version, Revision
// or AuthSignature.
EbicsRequest EbicsRequest::hev(ClientContextPtr client) {
  EbicsRequest r(RequestKind::kHev, std::move(client));
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {"H000"});
  r.doc_->set_root(E("ebicsHEVRequest", E("HostID", r.client_->host_id())));
  return r;
}

// An unauthenticated request: no Nonce, Timestamp or AuthSignature. OrderAttribute is "DZNNN",
// OrderID appears only when one is given, and the data goes into OrderData as given.
EbicsRequest EbicsRequest::unsecured(ClientContextPtr client, std::string_view order_type, std::string_view data,
                                     std::string_view order_id) {
  EbicsRequest r(RequestKind::kUnsecured, std::move(client));
  const ClientContext& c = *r.client_;
  std::string version = c.version();
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version});
  xml::Element header = E("header", xml::Attr{"authenticate", "true"},
                          order_static(E, c, false,
                                       E("OrderDetails", E("OrderType", order_type),
                                         optional_leaf(E, "OrderID", order_id), E("OrderAttribute", "DZNNN")),
                                       E("SecurityMedium", "0000")),
                          E("mutable"));
  xml::Element body = E("body", E("DataTransfer", E("OrderData", data)));
  r.doc_->set_root(frame(E, "ebicsUnsecuredRequest", version, header, false, body));
  return r;
}

// Like the unsecured request, but with OrderAttribute "OZNNN" and a marked SignatureData before
// OrderData; there is still no AuthSignature.
EbicsRequest EbicsRequest::unsigned_request(ClientContextPtr client, std::string_view order_type,
                                            std::string_view sig_data, std::string_view data) {
  EbicsRequest r(RequestKind::kUnsigned, std::move(client));
  const ClientContext& c = *r.client_;
  std::string version = c.version();
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version});
  xml::Element header =
      E("header", xml::Attr{"authenticate", "true"},
        order_static(E, c, false, E("OrderDetails", E("OrderType", order_type), E("OrderAttribute", "OZNNN")),
                     E("SecurityMedium", "0000")),
        E("mutable"));
  xml::Element body = E(
      "body", E("DataTransfer", E("SignatureData", xml::Attr{"authenticate", "true"}, sig_data), E("OrderData", data)));
  r.doc_->set_root(frame(E, "ebicsUnsignedRequest", version, header, false, body));
  return r;
}

// Authenticated, with the "ds" prefix, an AuthSignature slot and an empty body; OrderAttribute is
// "DZHNN".
EbicsRequest EbicsRequest::no_pub_key_digests(ClientContextPtr client, std::string_view order_type) {
  EbicsRequest r(RequestKind::kNoPubKeyDigests, std::move(client));
  const ClientContext& c = *r.client_;
  std::string version = c.version();
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version, "ds"});
  xml::Element header =
      E("header", xml::Attr{"authenticate", "true"},
        order_static(E, c, true, E("OrderDetails", E("OrderType", order_type), E("OrderAttribute", "DZHNN")),
                     E("SecurityMedium", "0000")),
        E("mutable"));
  r.doc_->set_root(frame(E, "ebicsNoPubKeyDigestsRequest", version, header, true, E("body")));
  return r;
}

EbicsRequest EbicsRequest::upload_init(ClientContextPtr client, std::string_view order_type, std::string_view trans_key,
                                       long long num_seg, std::string_view sig_data, const xml::Dict& params,
                                       std::string_view order_id) {
  EbicsRequest r(RequestKind::kUploadInit, std::move(client));
  const ClientContext& c = *r.client_;
  // The count is checked before the keys are looked up, so a client with fewer than two bank keys
  // gets the RuntimeError telling it to call HPB.
  require_bank_keys(c);
  std::string version = c.version();
  EbicsKeyPtr x = c.bank_key('X'), e = c.bank_key('E');
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version, "ds"});
  // num_seg 0 gives "UZHNN"; 3 segments give "DZHNN" with manual approval and "OZHNN" without it.
  const char* attribute = num_seg == 0 ? "UZHNN" : c.manual_approval() ? "DZHNN" : "OZHNN";
  // The parameters go into an element named after the client's style: "FULOrderParams" for FUL,
  // "StandardOrderParams" for an order type without an entry.
  xml::Element header = E(
      "header", xml::Attr{"authenticate", "true"},
      order_static(E, c, true,
                   E("OrderDetails", E("OrderType", order_type), optional_leaf(E, "OrderID", order_id),
                     E("OrderAttribute", attribute), E(order_params_element(c.order_params_style(order_type)), params)),
                   bank_key_digests(E, x, e), E("SecurityMedium", "0000"), E("NumSegments", std::to_string(num_seg))),
      E("mutable", E("TransactionPhase", "Initialisation")));
  // The transaction key is encrypted with the bank's E key. DataEncryptionInfo and SignatureData
  // are both marked, so the digest covers them along with the header.
  xml::Element body =
      E("body", E("DataTransfer",
                  E("DataEncryptionInfo", xml::Attr{"authenticate", "true"}, key_digest(E, "EncryptionPubKeyDigest", e),
                    E("TransactionKey", e->encrypt(trans_key))),
                  E("SignatureData", xml::Attr{"authenticate", "true"}, sig_data)));
  r.doc_->set_root(frame(E, "ebicsRequest", version, header, true, body));
  return r;
}

// seg_num is written in decimal; the caller decides whether this segment is the last.
EbicsRequest EbicsRequest::upload_transfer(ClientContextPtr client, std::string_view trans_id, std::string_view data,
                                           long long seg_num, bool last) {
  EbicsRequest r(RequestKind::kUploadTransfer, std::move(client));
  const ClientContext& c = *r.client_;
  std::string version = c.version();
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version, "ds"});
  xml::Element header = transaction_header(E, c, trans_id, E("TransactionPhase", "Transfer"),
                                           segment_number(E, std::to_string(seg_num), last));
  xml::Element body = E("body", E("DataTransfer", E("OrderData", data)));
  r.doc_->set_root(frame(E, "ebicsRequest", version, header, true, body));
  return r;
}

// Download initialisation: "DZHNN", the style's parameter element, the bank key digests and an
// empty body, with no NumSegments.
EbicsRequest EbicsRequest::download_init(ClientContextPtr client, std::string_view order_type,
                                         const xml::Dict& params) {
  EbicsRequest r(RequestKind::kDownloadInit, std::move(client));
  const ClientContext& c = *r.client_;
  require_bank_keys(c);
  std::string version = c.version();
  EbicsKeyPtr x = c.bank_key('X'), e = c.bank_key('E');
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version, "ds"});
  xml::Element header = E("header", xml::Attr{"authenticate", "true"},
                          order_static(E, c, true,
                                       E("OrderDetails", E("OrderType", order_type), E("OrderAttribute", "DZHNN"),
                                         E(order_params_element(c.order_params_style(order_type)), params)),
                                       bank_key_digests(E, x, e), E("SecurityMedium", "0000")),
                          E("mutable", E("TransactionPhase", "Initialisation")));
  r.doc_->set_root(frame(E, "ebicsRequest", version, header, true, E("body")));
  return r;
}

EbicsRequest EbicsRequest::download_transfer(ClientContextPtr client, std::string_view trans_id,
                                             std::string_view seg_num, std::string_view num_segments) {
  EbicsRequest r(RequestKind::kDownloadTransfer, std::move(client));
  const ClientContext& c = *r.client_;
  std::string version = c.version();
  bool last;
  // Compares the segment numbers as integers, so "02" and "2" count as equal. When either fails to
  // read (not a number, or over 30 bits), the stripped texts are compared instead. seg_num itself
  // goes into the element unchanged.
  try {
    last = return_code(std::string(seg_num)) == return_code(std::string(num_segments));
  } catch (const ValueError&) { last = pytext::strip(seg_num) == pytext::strip(num_segments); }
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version, "ds"});
  xml::Element header =
      transaction_header(E, c, trans_id, E("TransactionPhase", "Transfer"), segment_number(E, seg_num, last));
  r.doc_->set_root(frame(E, "ebicsRequest", version, header, true, E("body")));
  return r;
}

// The receipt phase: only TransactionID in static, and a marked TransferReceipt carrying the code
// as given.
EbicsRequest EbicsRequest::download_receipt(ClientContextPtr client, std::string_view trans_id, std::string_view code) {
  EbicsRequest r(RequestKind::kDownloadReceipt, std::move(client));
  const ClientContext& c = *r.client_;
  std::string version = c.version();
  xml::ElementMaker E(*r.doc_, xml_prefix_map(), {version, "ds"});
  xml::Element header = transaction_header(E, c, trans_id, E("TransactionPhase", "Receipt"));
  xml::Element body = E("body", E("TransferReceipt", xml::Attr{"authenticate", "true"}, E("ReceiptCode", code)));
  r.doc_->set_root(frame(E, "ebicsRequest", version, header, true, body));
  return r;
}

// --- rendering and sending ----------------------------------------------------

std::string EbicsRequest::render(bool prettify) {
  // Documents without an AuthSignature slot (the version, unsecured and unsigned requests) are
  // rendered as built.
  xml::Element root = doc_->root();
  xml::Element slot = child_named(root, "AuthSignature");
  if (!slot) {
    if (prettify) xml::prettify_xml(root);
    return xml::render(root);
  }
  // The slot is emptied first, so rendering again replaces the previous signature instead of
  // adding a second one.
  clear(slot);
  // The signature elements use the root's "ds" prefix and declare nothing
  // of their own.
  xml::ElementMaker D(*doc_, xml::PrefixMap{{std::nullopt, std::string(root.ns_uri())}, {"ds", xml_namespace("ds")}},
                      {std::nullopt, "ds"});
  // digest_value is kept as a handle so that its text can be set after prettifying.
  xml::Element digest_value = D("ds:DigestValue");
  xml::Element signed_info = D("ds:SignedInfo", D("ds:CanonicalizationMethod", xml::Attr{"Algorithm", kC14N}),
                               D("ds:SignatureMethod", xml::Attr{"Algorithm", kRsaSha256}),
                               D("ds:Reference", xml::Attr{"URI", "#xpointer(//*[@authenticate='true'])"},
                                 D("ds:Transforms", D("ds:Transform", xml::Attr{"Algorithm", kC14N})),
                                 D("ds:DigestMethod", xml::Attr{"Algorithm", kSha256}), digest_value));
  xml::Element signature_value = D("ds:SignatureValue");
  slot.append(signed_info);
  slot.append(signature_value);
  // Prettifying comes before the digest and the signature, since it changes whitespace inside the
  // marked elements and SignedInfo, and with it their canonical forms.
  if (prettify) xml::prettify_xml(root);
  // The digest is set before signing because SignedInfo contains DigestValue and the signature
  // covers SignedInfo's canonical form. AuthSignature carries no authenticate mark, so filling it
  // leaves the digest unchanged.
  digest_value.set_text(b64encode(digest_of_marked(root)));
  signature_value.set_text(client_->user_key('X')->sign(xml::c14n(signed_info)));
  return xml::render(root);
}

Response EbicsRequest::send() {
  const ClientContext& c = *client_;
  std::string url = c.url();
  // An empty url is refused before any key check or rendering.
  if (url.empty()) throw RuntimeError("Missing EBICS url");
  // Verification depends on the kind's place in RequestKind: kinds from kUploadInit onward require
  // a verified answer.
  bool verify = kind_ >= RequestKind::kUploadInit;
  EbicsKeyPtr bank_key;
  if (verify) {
    require_bank_keys(c);
    // An answer that cannot be checked is not asked for.
    bank_key = c.bank_key('X');
  }
  // Rendering comes after the key checks, so a dry run without bank keys fails with the
  // missing-keys error. Otherwise the dry-run stop carries the rendered request and nothing is
  // posted.
  std::string rendered = render();
  if (c.dry_run()) throw DryRunStop(std::move(rendered));

  // Queried once, so that both log lines are decided together and masking is skipped when debug
  // logging is off.
  bool debug = log::enabled(kLogger, log::DEBUG);
  if (debug) log_document("XML request:\n%s\n", rendered);
  HttpResponse answer = c.post(url, rendered, c.check_ssl_certificates(), c.timeout());
  if (debug) log_document("XML response:\n%s\n", answer.body);

  // With verify, a failed check raises EbicsVerificationError before any return code is read, and
  // find then sees only signed return codes.
  Response response = Response::read(std::move(answer.body), verify, bank_key);
  // A header return code of 60000 or above, such as "061001" read as 61001, raises a technical
  // error with the header's ReportText; lower codes such as "000000" let the answer through.
  if (xml::Element code = response.find("header/mutable/ReturnCode")) {
    int value = return_code(code.text_or_empty());
    if (value >= 60000) throw EbicsTechnicalError(value, response.find("header/mutable/ReportText").text());
  }
  // The body's code is checked after the header's, so when both are errors the technical one is
  // raised. The functional error carries no report text, so its message comes from the table.
  if (xml::Element code = response.find("body/ReturnCode")) {
    int value = return_code(code.text_or_empty());
    if (value >= 60000) throw EbicsFunctionalError(value);
  }
  return response;
}

}  // namespace kestrum::ebics
