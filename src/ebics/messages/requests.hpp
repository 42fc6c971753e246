// The request documents of the EBICS protocol, their authentication
// signature and their exchange with the bank.
//
//   auto init = EbicsRequest::download_init(client, "STA", date_params);
//   Response answer = init.send();          // render, post, verify, check codes
//   std::optional<std::string> tid = answer.text("header/static/TransactionID");
//
// A request is built once, from the client's settings as they are then
// (nonce and time stamp included); render() writes the authentication
// signature into it (the HPB and the five transaction documents) with the
// user's current authentication key and returns the bytes; send() may be
// called again on the same request (a resend sends the same document).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ebics/messages/context.hpp"
#include "xml/dict.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"

namespace kestrum::ebics {

enum class RequestKind {
  kHev,               // ebicsHEVRequest (H000), order type HEV
  kUnsecured,         // ebicsUnsecuredRequest, INI and HIA
  kUnsigned,          // ebicsUnsignedRequest, H3K
  kNoPubKeyDigests,   // ebicsNoPubKeyDigestsRequest, HPB
  kUploadInit,        // ebicsRequest, upload initialisation
  kUploadTransfer,    // ebicsRequest, one upload segment
  kDownloadInit,      // ebicsRequest, download initialisation
  kDownloadTransfer,  // ebicsRequest, one further download segment
  kDownloadReceipt,   // ebicsRequest, download receipt
};

// The bank's parsed answer. In the answer to a transaction request (root
// ebicsRequest) the bank's signature has been verified, and find() and
// text() only return elements the signature covers (marked authenticate =
// "true", or inside one); the unsigned payload is read with order_data().
// Other answers are not signed, and find() searches them whole.
class KESTRUM_API Response {
 public:
  xml::Element root() const { return doc_->root(); }
  bool verified() const { return verified_; }
  // Namespace-agnostic path search ("header/static/TransactionID",
  // "*/OrderID"); a missing element when nothing (signed) is found.
  xml::Element find(std::string_view path) const;
  std::vector<xml::Element> findall(std::string_view path) const;
  std::optional<std::string> text(std::string_view path) const { return find(path).text(); }
  // The text of body/DataTransfer/OrderData.
  std::optional<std::string> order_data() const;
  // The answer as received.
  const std::string& bytes() const { return bytes_; }
  const xml::Document& document() const { return *doc_; }

  // Parses an answer; with `verify`, checks the bank's authentication
  // signature with `bank_key` (X002) and the answer's structure first.
  static Response read(std::string bytes, bool verify, const EbicsKeyPtr& bank_key);

 private:
  bool is_signed(xml::Element e) const;
  std::unique_ptr<xml::Document> doc_;
  std::string bytes_;
  bool verified_ = false;
  std::vector<xmlNode*> signed_;  // the marked elements, sorted
};

class KESTRUM_API EbicsRequest {
 public:
  // The version request; in the H000 namespace whatever the client's version.
  static EbicsRequest hev(ClientContextPtr client);
  // INI and HIA: the packed order data; OrderID only when order_id is not empty.
  static EbicsRequest unsecured(ClientContextPtr client, std::string_view order_type, std::string_view data,
                                std::string_view order_id = {});
  // H3K: the packed signature document and order data.
  static EbicsRequest unsigned_request(ClientContextPtr client, std::string_view order_type, std::string_view sig_data,
                                       std::string_view data);
  // HPB.
  static EbicsRequest no_pub_key_digests(ClientContextPtr client, std::string_view order_type);
  // Upload initialisation: RuntimeError "Bank public keys missing (call HPB
  // first)" with fewer than two bank keys. params: an element dict, a list
  // of them, or null; OrderID only when order_id is not empty.
  static EbicsRequest upload_init(ClientContextPtr client, std::string_view order_type, std::string_view trans_key,
                                  long long num_seg, std::string_view sig_data, const xml::Dict& params = nullptr,
                                  std::string_view order_id = {});
  static EbicsRequest upload_transfer(ClientContextPtr client, std::string_view trans_id, std::string_view data,
                                      long long seg_num, bool last);
  static EbicsRequest download_init(ClientContextPtr client, std::string_view order_type,
                                    const xml::Dict& params = nullptr);
  // One further download segment. `num_segments` is the NumSegments of the
  // bank's initialisation answer: SegmentNumber's lastSegment is "true" when
  // seg_num equals it.
  static EbicsRequest download_transfer(ClientContextPtr client, std::string_view trans_id, std::string_view seg_num,
                                        std::string_view num_segments);
  // The receipt, code "0" (positive) or "1".
  static EbicsRequest download_receipt(ClientContextPtr client, std::string_view trans_id, std::string_view code);

  EbicsRequest(EbicsRequest&&) noexcept;
  EbicsRequest& operator=(EbicsRequest&&) noexcept;
  ~EbicsRequest();

  RequestKind kind() const { return kind_; }
  const ClientContextPtr& client() const { return client_; }
  xml::Element xml() const { return doc_->root(); }
  const xml::Document& document() const { return *doc_; }

  // The document as bytes (UTF-8, with declaration, no added whitespace
  // unless prettify); the documents with an AuthSignature get a fresh
  // authentication signature first, made with the user's "X" key.
  std::string render(bool prettify = false);

  // Checks that the bank can be reached ("Missing EBICS url") and, for the
  // transaction documents, that its two keys are known; renders; stops with
  // DryRunStop while the client's dry-run switch is on; posts; verifies the
  // answer to a transaction document (EbicsVerificationError); raises
  // EbicsTechnicalError / EbicsFunctionalError for return codes from 60000
  // up; returns the answer. Transport errors pass through.
  Response send();

 private:
  EbicsRequest(RequestKind kind, ClientContextPtr client);
  RequestKind kind_;
  ClientContextPtr client_;
  std::unique_ptr<xml::Document> doc_;
};

// The masked form of an exchanged document for the debug log: the texts of
// OrderData and SignatureValue elements (any prefix) replaced by "[...]".
// The bytes are decoded in the encoding their declaration names.
KESTRUM_API std::string mask_for_log(std::string_view document);

}  // namespace kestrum::ebics
