// The EBICS client's transactions against a scripted bank: segments and
// their bounds, the one resend after a time-out, the duplicate guard, the
// receipts, order ids, and the order parameters each order type sends; large
// order data coded and hashed in slices as in one call.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "core/calendar.hpp"
#include "core/codecs.hpp"
#include "core/handle.hpp"
#include "core/slices.hpp"
#include "ebics/client/client.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/errors.hpp"
#include "ebics/messages/signature.hpp"
#include "ebics/setup/setup.hpp"
#include "ebics_messages_fixture.hpp"
#include "xml/document.hpp"
#include "xml/serialize.hpp"

namespace kestrum::ebics {
namespace {

using testing::public_half;
using testing::schema_for;
using testing::test_key;

// The host id names the bank in three places: the bank object, the key ring's bank entry ("@" plus
// this), and the duplicate guard's digest, which the sliced test rebuilds from it.
constexpr const char* kHost = "KESTRUMT";
constexpr const char* kNs = "urn:org:ebics:H004";

// A fresh ring per client, so no test sees another's keys. The user entry holds the private A, X
// and E keys, while the bank entry holds only the public X and E halves. The tests play the bank
// with the private bank keys from test_key: they sign answers with X002 bank and decrypt uploads
// with E002 bank.
KeyRingPtr ring() {
  auto r = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), std::nullopt, PBKDF2::of_text("passphrase12"));
  r->set_pbkdf_iterations(1000);
  r->set("#USER", KeySet{{"A", test_key("A006 user")}, {"X", test_key("X002 user")}, {"E", test_key("E002 user")}});
  r->set(std::string("@") + kHost,
         KeySet{{"X", public_half(test_key("X002 bank"))}, {"E", public_half(test_key("E002 bank"))}});
  return r;
}

// A bank whose order-id generator answers from a list.
struct IdBank : Bank {
  using Bank::Bank;
  // Answered front first, one id per call; each case of the order id test loads exactly one.
  std::deque<std::string> ids;
  // Counts every request for an id, so a test can check that an H004 client never asks.
  int calls = 0;
  // Takes no notice of its argument and returns the next id as it was queued, with no case change;
  // any check of the form is left to the client.
  std::string next_order_id(const std::string&) override {
    ++calls;
    std::string id = ids.front();
    ids.pop_front();
    return id;
  }
};

// The client with its posts answered by `bank` (request bytes -> answer
// bytes; it may throw, as the transport does).
struct Scripted : EbicsClient {
  using EbicsClient::EbicsClient;
  // Stands in for the transport. post records the request before calling it, so a request whose
  // answer throws still counts in `posted`; the time-out tests rely on that count.
  std::function<std::string(const std::string&)> bank;
  // Mutable because post and receipt_failed are const overrides.
  mutable std::vector<std::string> posted;
  mutable std::vector<std::string> failed_receipts;
  HttpResponse post(const std::string&, std::string_view data, bool, std::optional<double>) const override {
    posted.emplace_back(data);
    return {200, {}, bank(std::string(data))};
  }
  // Catches the report of a failed receipt that the client would otherwise make, so a test can see
  // which ids failed without the failure being raised.
  void receipt_failed(const std::string& id, std::exception_ptr) const override { failed_receipts.push_back(id); }
  // The duplicate guard's store: the process's, unless a test gives its own.
  RecentUploads* digests = nullptr;
  // Tests that run the same data more than once point this at their own store, so the shared one
  // never refuses them.
  RecentUploads& upload_digests() const override { return digests ? *digests : EbicsClient::upload_digests(); }
};

// With no bank given, a plain Bank on the same ring is built; a test that needs a scripted order
// id generator passes an IdBank instead.
std::shared_ptr<Scripted> client(std::string version = "H004", std::shared_ptr<Bank> bank = nullptr) {
  KeyRingPtr r = ring();
  if (!bank) bank = std::make_shared<Bank>(r, kHost, "https://bank.invalid/ebics");
  return std::make_shared<Scripted>(bank, std::make_shared<User>(r, "PARTNER1", "USER0001"), std::move(version));
}

// --- the bank's answers --------------------------------------------------------------

// A transaction answer: `static_part` and `mutable_part` go into the signed
// header, `body` before the body's return code; then the bank's signature.
std::string answer(const std::string& static_part, const std::string& mutable_part, const std::string& body = "",
                   const std::string& body_code = "000000") {
  // Builds the full answer around a given AuthSignature content. It is used three times: empty, to
  // gather the signed parts; with SignedInfo, to canonicalise that in place; and finally with the
  // signature value.
  auto doc = [&](const std::string& signature) {
    return std::string("<?xml version='1.0' encoding='UTF-8'?>\n<ebicsResponse xmlns=\"") + kNs +
           "\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Version=\"H004\" Revision=\"1\">"
           "<header authenticate=\"true\"><static>" +
           static_part + "</static><mutable>" + mutable_part +
           "<ReturnCode>000000</ReturnCode><ReportText>[EBICS_OK] OK</ReportText></mutable></header>"
           "<AuthSignature>" +
           signature + "</AuthSignature><body>" + body + "<ReturnCode authenticate=\"true\">" + body_code +
           "</ReturnCode></body></ebicsResponse>";
  };
  // The header's mutable part always carries return code 000000. Only the body's return code
  // varies, and the no-data tests set it.
  xml::Document unsigned_doc = xml::Document::parse(doc(""));
  std::string joined;
  // Walks the tree parent before children and joins the canonical form of every element marked
  // authenticate="true". That covers the header, the body's ReturnCode and, in a download's first
  // answer, DataEncryptionInfo. The SHA-256 of this text becomes the DigestValue.
  auto visit = [&](auto& self, xml::Element e) -> void {
    if (e.attr("authenticate") == "true") joined += xml::c14n(e);
    for (xml::Element c : e.children()) self(self, c);
  };
  visit(visit, unsigned_doc.root());
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string info =
      "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"#xpointer(//*[@authenticate='true'])\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms><ds:DigestMethod "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue>" +
      b64encode(std::string_view(reinterpret_cast<const char*>(digest), 32)) +
      "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
  // SignedInfo is canonicalised inside the parsed answer rather than as a loose string, so it
  // inherits the namespaces of the document it will sit in.
  xml::Document with_info = xml::Document::parse(doc(info));
  std::string c14n_info = xml::c14n(with_info.root().find("AuthSignature/SignedInfo"));
  // Signed with the bank's private X key; the client checks it against the public half in the
  // ring.
  return doc(info + "<ds:SignatureValue>" + test_key("X002 bank")->sign(c14n_info) + "</ds:SignatureValue>");
}

// Parses the whole document on every call. The path is relative to the root, and a missing element
// gives "".
std::string text_of(const std::string& document, std::string_view path) {
  return xml::Document::parse(document).root().find(path).text_or_empty();
}

// A download of `data` in `count` pieces; `announced` and `last` shape what
// the bank says about them.
struct DownloadBank {
  std::string data;
  size_t count = 1;
  // Sent as text, so a test can announce an empty or non-numeric count.
  std::optional<std::string> announced{};               // NumSegments (default: count)
  std::function<std::string(size_t n)> last = nullptr;  // lastSegment of answer n (default: n == count)
  bool with_segment_number = true;
  std::string tid = "0123456789ABCDEF0123456789ABCDEF";
  // Filled at initialisation from the packed data; transfer answers index it by segment number.
  std::vector<std::string> pieces{};
  // One entry per transfer request, as "number/lastSegment", where the second part is the
  // attribute the client put on its request.
  std::vector<std::string> requested{};

  // Answers a Receipt with the id alone. An Initialisation always answers as segment 1 and carries
  // the transaction key, encrypted to the user's E key. A Transfer answers the segment number the
  // request names.
  std::string operator()(const std::string& request) {
    std::string phase = text_of(request, "header/mutable/TransactionPhase");
    if (phase == "Receipt")
      return answer("<TransactionID>" + tid + "</TransactionID>", "<TransactionPhase>Receipt</TransactionPhase>");
    size_t n = 1;
    std::string key_part;
    if (phase == "Initialisation") {
      std::string key = "0123456789abcdef";
      // The key is fixed; the client learns it only by decrypting TransactionKey with its private
      // E key.
      std::string packed = pack(data, key);
      // Rounds the piece length up to whole Base64 quads. For example, 1000 packed characters in 3
      // pieces gives 1000/4 = 250, (250+2)/3 = 84, times 4 = 336, so the pieces are 336, 336 and
      // 328 characters long.
      size_t size = (packed.size() / 4 + count - 1) / count * 4;
      // std::min keeps the start within the text, since substr throws for a start past the end; a
      // piece past the data comes out empty.
      for (size_t i = 0; i < count; ++i) pieces.push_back(packed.substr(std::min(packed.size(), i * size), size));
      key_part =
          "<DataEncryptionInfo authenticate=\"true\"><EncryptionPubKeyDigest Version=\"E002\" "
          "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">AAAA</EncryptionPubKeyDigest><TransactionKey>" +
          public_half(test_key("E002 user"))->encrypt(key) + "</TransactionKey></DataEncryptionInfo>";
    } else {
      std::string number = text_of(request, "header/mutable/SegmentNumber");
      requested.push_back(
          number + "/" + xml::Document::parse(request).root().find("*/SegmentNumber").attr("lastSegment").value_or(""));
      n = std::stoul(number);
    }
    // By default only the answer numbered `count` says "true".
    std::string last_text = last ? last(n) : (n == count ? "true" : "false");
    std::string segment = with_segment_number ? "<SegmentNumber lastSegment=\"" + last_text + "\">" +
                                                    std::to_string(n) + "</SegmentNumber>"
                                              : "";
    // A segment past the pieces gets empty order data, which lets the bank go on past its
    // announcement.
    std::string piece = n <= pieces.size() ? pieces[n - 1] : "";
    return answer("<TransactionID>" + tid + "</TransactionID><NumSegments>" +
                      announced.value_or(std::to_string(count)) + "</NumSegments>",
                  "<TransactionPhase>" + phase + "</TransactionPhase>" + segment,
                  "<DataTransfer>" + key_part + "<OrderData>" + piece + "</OrderData></DataTransfer>");
  }
};

// --- downloads -------------------------------------------------------------------------

// Downloaded order data as one text.
std::optional<std::string> whole(std::optional<Inflated> data) {
  // A suppressed no-data answer comes back as nullopt and stays that way here.
  if (!data) return std::nullopt;
  return std::string(data->take().view());
}

// 200000 repeated characters plus a tail make enough packed text for three non-empty pieces.
// Segment 1 comes with the initialisation, so only 2 and 3 are requested.
TEST(Download, SegmentsAreFetchedInOrderAndJoinedBeforeUnpacking) {
  auto c = client();
  DownloadBank bank{.data = std::string(200000, 'x') + "end", .count = 3};
  c->bank = std::ref(bank);
  EXPECT_EQ(whole(c->download(" sta ")), bank.data);
  // The client marks its own request for the last announced segment with lastSegment true.
  EXPECT_EQ(bank.requested, (std::vector<std::string>{"2/false", "3/true"}));
  EXPECT_EQ(c->last_trans_id(), bank.tid);
  // After a download, its transaction id waits for a receipt until confirm_download.
  EXPECT_EQ(c->pending_receipts(), std::vector<std::string>{bank.tid});
  // The order type " sta " goes out trimmed and upper-cased.
  EXPECT_EQ(text_of(c->posted[0], "header/static/OrderDetails/OrderType"), "STA");
}

TEST(Download, OnlyTheTextFalseAsksForMore) {
  // Neither "FALSE", "0" nor an empty attribute asks for more; only the exact text does, so each
  // of these ends after segment 1.
  for (std::string last : {"true", "FALSE", "0", ""}) {
    auto c = client();
    DownloadBank bank{.data = "one", .count = 1, .last = [&](size_t) { return last; }};
    c->bank = std::ref(bank);
    EXPECT_EQ(whole(c->download("STA")), "one") << last;
    EXPECT_TRUE(bank.requested.empty());
  }
  auto c = client();
  DownloadBank bank{.data = "one", .count = 1, .with_segment_number = false};
  c->bank = std::ref(bank);
  EXPECT_EQ(whole(c->download("STA")), "one");  // SegmentNumber is optional: its absence ends the download
}

TEST(Download, ABankThatGoesOnPastItsAnnouncedSegmentsIsRefused) {
  // With "2", the client asks for segment 2 once, then refuses its answer because it still says
  // false. With an empty announcement it refuses the first answer and asks for nothing.
  for (std::optional<std::string> announced : {std::optional<std::string>("2"), std::optional<std::string>("")}) {
    auto c = client();
    DownloadBank bank{.data = std::string(100000, 'y'), .count = 2, .announced = announced, .last = [](size_t) {
                        return std::string("false");
                      }};
    c->bank = std::ref(bank);
    try {
      c->download("STA");
      FAIL() << "no error";
    } catch (const EbicsTechnicalError& e) { EXPECT_EQ(e.code(), 91104); }
    // What was asked for stays within the announcement; the id stays pending.
    EXPECT_EQ(bank.requested.size(), announced->empty() ? 0u : 1u);
    EXPECT_EQ(c->pending_receipts().size(), 1u);
  }
}

TEST(Download, ATransferThatTimesOutIsSentOnceMore) {
  for (int timeouts : {1, 2}) {
    auto c = client();
    DownloadBank bank{.data = std::string(100000, 'z'), .count = 2};
    int left = timeouts;
    // `left--` counts the time-outs still to throw. Only Transfer requests time out, so the
    // initialisation always goes through.
    c->bank = [&](const std::string& request) {
      if (text_of(request, "header/mutable/TransactionPhase") == "Transfer" && left-- > 0)
        throw TimeoutError("The read operation timed out");
      return bank(request);
    };
    if (timeouts == 1) {
      EXPECT_EQ(whole(c->download("STA")), bank.data);
      // Initialisation, the timed-out transfer and its resend: three posts, the last two byte for
      // byte the same.
      ASSERT_EQ(c->posted.size(), 3u);
      EXPECT_EQ(c->posted[1], c->posted[2]);  // the same request again
    } else {
      // A second time-out is not retried: three posts, and the error reaches the caller.
      EXPECT_THROW(c->download("STA"), TimeoutError);
      EXPECT_EQ(c->posted.size(), 3u);
      // The initialisation succeeded, so its transaction id still waits for a receipt.
      EXPECT_EQ(c->pending_receipts().size(), 1u);
    }
  }
  auto c = client();
  c->bank = [](const std::string&) -> std::string { throw TimeoutError("timed out"); };
  EXPECT_THROW(c->download("STA"), TimeoutError);  // the initialisation is never resent
  EXPECT_EQ(c->posted.size(), 1u);
  // No answer ever carried a transaction id, so nothing is pending.
  EXPECT_TRUE(c->pending_receipts().empty());
}

TEST(Download, NoDataIsAnErrorUnlessSuppressed) {
  for (bool suppress : {false, true}) {
    auto c = client();
    c->set_suppress_no_data_error(suppress);
    // The body's return code carries no-data; the error's code() reports it as the number 90005.
    c->bank = [](const std::string&) {
      return answer("", "<TransactionPhase>Initialisation</TransactionPhase>", "", "090005");
    };
    if (suppress) {
      EXPECT_EQ(whole(c->download("STA")), std::nullopt);
    } else {
      try {
        c->download("STA");
        FAIL();
      } catch (const EbicsFunctionalError& e) { EXPECT_EQ(e.code(), 90005); }
    }
    // Neither path keeps a transaction id.
    EXPECT_EQ(c->last_trans_id(), std::nullopt);
    EXPECT_TRUE(c->pending_receipts().empty());
  }
}

// --- receipts ------------------------------------------------------------------------------

TEST(Receipts, OneIdRaisesAllIdsGoOn) {
  // A one-segment download of "d"; only the transaction id changes between downloads.
  auto c = client();
  DownloadBank bank{.data = "d"};
  int receipts = 0;
  bool fail_first = true;
  // Only the first Receipt request throws, and fail_first is set again later to repeat that.
  c->bank = [&](const std::string& request) {
    if (text_of(request, "header/mutable/TransactionPhase") == "Receipt") {
      ++receipts;
      if (fail_first) {
        fail_first = false;
        throw URLError("refused");
      }
    }
    return bank(request);
  };
  bank.tid = "A1";
  c->download("STA");
  bank.tid = "A2";
  c->download("STA");
  EXPECT_EQ(c->pending_receipts(), (std::vector<std::string>{"A1", "A2"}));
  // An id that is not pending is refused before anything is sent.
  EXPECT_THROW(c->confirm_download("A9"), ValueError);
  // An empty id confirms every pending id; passing false makes the last receipt carry ReceiptCode
  // 1.
  c->confirm_download("", false);  // all: the first fails, the second is still sent
  EXPECT_EQ(receipts, 2);
  // The failed id goes to the receipt_failed hook instead of being raised.
  EXPECT_EQ(c->failed_receipts, std::vector<std::string>{"A1"});
  EXPECT_TRUE(c->pending_receipts().empty());
  EXPECT_EQ(text_of(c->posted.back(), "body/TransferReceipt/ReceiptCode"), "1");

  fail_first = true;
  bank.tid = "A3";
  c->download("STA");
  // For a single id the failure is raised, yet the id is still dropped from the pending list.
  EXPECT_THROW(c->confirm_download("A3"), URLError);  // one id: raised, and no longer pending
  EXPECT_TRUE(c->pending_receipts().empty());

  // The dry-run switch silences the report, nothing else.
  bank.tid = "A4";
  c->download("STA");
  c->set_dry_run(true);
  c->failed_receipts.clear();
  // Dry run stops the receipt with DryRunStop before it is sent, and the failure hook is never
  // called.
  EXPECT_THROW(c->confirm_download("A4"), DryRunStop);
  EXPECT_TRUE(c->failed_receipts.empty());
}

// --- uploads ---------------------------------------------------------------------------------

// The order data of an upload as the bank reads it back: the transaction key
// decrypted with the bank's key, the segments joined and unpacked.
std::string uploaded(const std::vector<std::string>& posted) {
  // posted[0] must be the upload's initialisation and every later entry one of its transfers in
  // order; a resent transfer in the list would be joined twice.
  Secret key =
      test_key("E002 bank")->decrypt(text_of(posted[0], "body/DataTransfer/DataEncryptionInfo/TransactionKey"));
  std::string joined;
  for (size_t i = 1; i < posted.size(); ++i) joined += text_of(posted[i], "body/DataTransfer/OrderData");
  return unpack(joined, key.view());
}

// Echoes the phase and always gives the same transaction id and order id; the client returns the
// order id, so each upload returns "B001".
std::string upload_answer(const std::string& request) {
  std::string phase = text_of(request, "header/mutable/TransactionPhase");
  return answer("<TransactionID>FEDCBA9876543210FEDCBA9876543210</TransactionID>",
                "<TransactionPhase>" + phase + "</TransactionPhase><OrderID>B001</OrderID>");
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
  return s;
}

// Random bytes barely compress. 786432 raw bytes are exactly 1048576 Base64 characters (786432 / 3
// × 4), so the first segment is full and the 1000 extra bytes spill into a third.
TEST(Upload, ThreeSegmentsOnlyTheLastMarked) {
  auto c = client();
  c->bank = upload_answer;
  std::string data = random_bytes(2 * 786432 + 1000);  // packs to a little over two full segments
  EXPECT_EQ(c->upload("cct", data), "B001");
  ASSERT_EQ(c->posted.size(), 4u);
  EXPECT_EQ(text_of(c->posted[0], "header/static/NumSegments"), "3");
  for (size_t n = 1; n <= 3; ++n) {
    xml::Document doc = xml::Document::parse(c->posted[n]);
    xml::Element seg = doc.root().find("*/SegmentNumber");
    EXPECT_EQ(seg.text(), std::to_string(n));
    EXPECT_EQ(seg.attr("lastSegment"), n == 3 ? "true" : "false");
  }
  EXPECT_EQ(text_of(c->posted[1], "body/DataTransfer/OrderData").size(), 1048576u);
  EXPECT_EQ(uploaded(c->posted), data);
  // Only the initialisation is checked against the schema.
  EXPECT_TRUE(schema_for("H004").validate(c->posted[0]).empty());
}

TEST(Upload, DuplicateGuardCountsCompletedUploadsOnly) {
  std::string data = random_bytes(64);
  auto c = client();
  // Every request is refused, so the upload fails at its initialisation.
  c->bank = [](const std::string&) -> std::string { throw URLError("refused"); };
  EXPECT_THROW(c->upload("CCT", data), URLError);
  c->bank = upload_answer;
  c->upload("CCT", data);  // the failed upload left no digest behind
  size_t sent = c->posted.size();
  try {
    // Same data under another order type is refused: the digest is taken over the data, host and
    // partner only, not the order type.
    c->upload("CDD", data);
    FAIL();
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "document already uploaded"); }
  // The refusal comes before anything is posted.
  EXPECT_EQ(c->posted.size(), sent);
  // Signatures alone are never guarded.
  c->upload("HVE", data, nullptr, true);
  c->upload("HVE", data, nullptr, true);
  // The same data again, with the order type written in lower case and a trailing space. It is not
  // refused; it goes out as a request with no order data segments.
  c->upload("spr ", data);
  EXPECT_EQ(text_of(c->posted.back(), "header/static/NumSegments"), "0");
  EXPECT_EQ(text_of(c->posted.back(), "header/static/OrderDetails/OrderAttribute"), "UZHNN");
}

TEST(Upload, ATransferTimingOutTwiceEndsTheUpload) {
  auto c = client();
  int timeouts = 0;
  c->bank = [&](const std::string& request) {
    // `timeouts++ < 2` makes the first two Transfer posts throw: the first is resent once and the
    // resend's failure ends the upload.
    if (text_of(request, "header/mutable/TransactionPhase") == "Transfer" && timeouts++ < 2)
      throw TimeoutError("timed out");
    return upload_answer(request);
  };
  std::string data = random_bytes(100);
  EXPECT_THROW(c->upload("CCT", data), TimeoutError);
  // Starting at 1, only the next transfer throws (1 < 2); its resend sees 2 and is answered. The
  // earlier failure recorded no digest, so the same data is accepted.
  timeouts = 1;  // one time-out: resent, and then done
  EXPECT_EQ(c->upload("CCT", data), "B001");
  EXPECT_EQ(c->posted[c->posted.size() - 1], c->posted[c->posted.size() - 2]);
}

// --- order data in slices ----------------------------------------------------------------------

// pack's steps done directly, each in one call over all the data: zlib at
// the default level, AES-128-CBC with the EBICS padding and the zero IV,
// Base64.
std::string one_call_pack(const std::string& data, const std::string& key) {
  // compressBound gives the largest possible output, and compress2 writes the real length back
  // into `size`.
  uLongf size = compressBound(data.size());
  std::string z(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  z.resize(size);
  // Always pads, from 1 to 16 bytes: zeros, then a last byte holding the count. For 20 bytes, pad
  // = 12, so 11 zeros and byte 12 make 32; a length already a multiple of 16 gets a whole block.
  const size_t pad = 16 - z.size() % 16;
  z.append(pad - 1, '\0');
  z += static_cast<char>(pad);
  Handle<EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  auto* bytes = reinterpret_cast<unsigned char*>(z.data());
  int n = 0;
  EXPECT_EQ(
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv),
      1);
  // The padding was added by hand, so OpenSSL's own is turned off and the output length equals the
  // input length; encryption runs in place.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), bytes, &n, bytes, static_cast<int>(z.size())), 1);
  EXPECT_EQ(size_t(n), z.size());
  // 4 characters per 3 bytes, rounded up, plus one for the terminating NUL that EVP_EncodeBlock
  // writes. The resize keeps only the returned length, and no line breaks are added.
  std::string text(4 * ((z.size() + 2) / 3) + 1, '\0');
  text.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(z.data()), static_cast<int>(z.size()))));
  return text;
}

// The digests of one test's uploads, kept apart from the process's store,
// which outlives a run of the test (--gtest_repeat) and would refuse the
// data an earlier run uploaded.
struct OwnDigests final : RecentUploads {
  std::vector<std::string> digests;
  // A linear search; a test stores only a handful of digests.
  bool contains(const std::string& digest) const override {
    return std::find(digests.begin(), digests.end(), digest) != digests.end();
  }
  void add(const std::string& digest) override { digests.push_back(digest); }
};

TEST(SlicedOrderData, EveryResultIsTheOneOfASingleCall) {
  // Sizes 0, 1, one below, at and one above the slice size, plus three and a half slices, each
  // random and compressible: twelve cases.
  constexpr size_t kSlice = kSliceSize;
  struct Case {
    size_t size;
    bool compressible;  // else random bytes
  };
  std::vector<Case> cases;
  for (size_t size : {size_t(0), size_t(1), kSlice - 1, kSlice, kSlice + 1, kSlice * 7 / 2})
    for (bool compressible : {false, true}) cases.push_back({size, compressible});

  // 16 random bytes, the length an AES-128 key needs; each run uses a new one.
  const std::string key = random_bytes(16);
  // Only the public half is needed, to verify what the client signs with the user's private A key.
  const EbicsKeyPtr signer = public_half(test_key("A006 user"));
  OwnDigests digests;
  auto c = client();
  c->bank = upload_answer;
  c->digests = &digests;
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.size) + (t.compressible ? " compressible" : " random"));
    std::string data = random_bytes(t.size);
    if (t.compressible) {
      static const char* const kWords[] = {"Betrag ", "EUR\r\n", "<Amt>", "</Amt>", "\x1a", "Konto ", "\n", "DE89 "};
      std::string text;
      // Each random byte picks one of eight words, cut back to the original size. The words
      // include CR, LF and Ctrl-Z, so the signature's filtering is exercised and the text
      // compresses well.
      for (size_t i = 0; text.size() < data.size(); ++i) text += kWords[static_cast<unsigned char>(data[i]) % 8];
      data = text.substr(0, data.size());
    } else if (!data.empty()) {
      // A first byte beyond ASCII, which no word has: no upload of a run
      // repeats another one's data, whatever the random bytes (the sizes
      // differ, or the kinds).
      data[0] = static_cast<char>(data[0] | 0x80);
    }

    const std::string packed = pack(data, key);
    // The sliced coder must give exactly the text of one whole-data pass, for both kinds and every
    // size around the slice boundaries.
    EXPECT_EQ(packed, one_call_pack(data, key));
    EXPECT_EQ(unpack(packed, key), data);
    std::string lines;  // Base64 in lines: the decoder's other way
    // 76-character lines ended by CRLF.
    for (size_t i = 0; i < packed.size(); i += 76) lines += packed.substr(i, 76) + "\r\n";
    EXPECT_EQ(unpack(lines, key), data);

    // The signature's digest: the data without CR, LF and Ctrl-Z.
    std::string kept;
    std::copy_if(data.begin(), data.end(), std::back_inserter(kept),
                 [](char ch) { return ch != '\r' && ch != '\n' && ch != '\x1a'; });
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), digest);
    // The signature covers the SHA-256 of the filtered data, not of the data as sent.
    EXPECT_TRUE(signer->verify(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                               *user_signature_data(*c, data).root().find("*/SignatureValue").text()));

    // The duplicate guard's digest: data, host and partner; none for no data.
    if (data.empty()) continue;
    // Cleared so that uploaded() finds this upload's initialisation first.
    c->posted.clear();
    c->upload("CCT", data);
    EXPECT_EQ(uploaded(c->posted), data);
    const std::string guarded = data + kHost + "PARTNER1";
    unsigned char sha1[SHA_DIGEST_LENGTH];
    // The guard keys on the SHA-1 of data, host and partner, stored as hex text.
    SHA1(reinterpret_cast<const unsigned char*>(guarded.data()), guarded.size(), sha1);
    EXPECT_TRUE(digests.contains(hexlify(std::string_view(reinterpret_cast<const char*>(sha1), sizeof sha1))));
  }
}

// --- order ids --------------------------------------------------------------------------------

TEST(OrderId, H003AsksTheBankEveryTimeAndChecksTheForm) {
  struct Case {
    std::string generated, expected;
  };
  // Valid ids come back upper-cased. A fifth character, a missing fourth, a leading digit, a
  // trailing newline or an empty id are all refused.
  for (const Case& k : {Case{"a1b2", "A1B2"}, Case{"ZZZ9", "ZZZ9"}, Case{"A1B2C", ""}, Case{"A1B", ""},
                        Case{"1ABC", ""}, Case{"A1B\n", ""}, Case{"", ""}}) {
    KeyRingPtr r = ring();
    // A new bank and client per case, each queued with the one id the client will ask for.
    auto bank = std::make_shared<IdBank>(r, kHost, "https://bank.invalid/ebics");
    bank->ids = {k.generated};
    EbicsClient c(bank, std::make_shared<User>(r, "PARTNER1", "USER0001"), "H003");
    if (k.expected.empty()) {
      try {
        c.order_id();
        FAIL() << k.generated;
      } catch (const ValueError& e) {
        std::string upper = k.generated;
        for (char& ch : upper) ch = char(std::toupper(ch));
        // The message quotes the id upper-cased, even when it is refused.
        EXPECT_EQ(e.what(), "invalid order id '" + upper + "'");
      }
    } else {
      EXPECT_EQ(c.order_id(), k.expected);
    }
  }
  KeyRingPtr r = ring();
  auto bank = std::make_shared<IdBank>(r, kHost, "https://bank.invalid/ebics");
  EbicsClient h004(bank, std::make_shared<User>(r, "PARTNER1", "USER0001"));
  // H004 returns no id and never asks the bank.
  EXPECT_EQ(h004.order_id(), std::nullopt);
  EXPECT_EQ(bank->calls, 0);
  EbicsClient h003(std::make_shared<Bank>(r, kHost, "https://bank.invalid/ebics"), nullptr, "H003");
  // H003 without a user cannot make an id and throws AttributeError.
  EXPECT_THROW(h003.order_id(), AttributeError);
}

TEST(Client, UserKeysMustBeComplete) {
  KeyRingPtr r = ring();
  auto bank = std::make_shared<Bank>(r, kHost, "https://bank.invalid/ebics");
  // The user entry now lacks its E key.
  r->set("#USER", KeySet{{"A", test_key("A006 user")}, {"X", test_key("X002 user")}});
  try {
    EbicsClient c(bank, std::make_shared<User>(r, "PARTNER1", "USER0001"));
    FAIL();
  } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "not all user keys available"); }
  // A client without a user can still be built; only a user with missing keys is refused.
  EbicsClient without_user(bank, nullptr);
  EXPECT_EQ(without_user.user(), nullptr);
  // Versions other than H003 and H004 appear in no test as accepted; H005 is refused.
  EXPECT_THROW(EbicsClient(bank, nullptr, "H005"), ValueError);
}

// --- order parameters and payment checks --------------------------------------------------------

// The rendered initialisation request of an order, stopped before sending.
std::string dry(const std::function<void(EbicsClient&)>& order) {
  auto c = client();
  // In dry run the client throws DryRunStop carrying the rendered request instead of posting it.
  c->set_dry_run(true);
  try {
    order(*c);
  } catch (const DryRunStop& stop) {
    // Every order rendered here must also validate against the H004 schema.
    EXPECT_TRUE(schema_for("H004").validate(stop.rendered()).empty()) << stop.rendered();
    return stop.rendered();
  }
  // The order returned without a stop, so there is no request to show.
  ADD_FAILURE() << "no request";
  return {};
}

std::string params_of(const std::string& request) {
  xml::Document doc = xml::Document::parse(request);
  xml::Element details = doc.root().find("header/static/OrderDetails");
  // The last child of OrderDetails is taken as the order parameters element.
  xml::Element params = details[-1];
  std::string out = std::string(params.local_name()) + ":";
  // Flattens parent before children into " name @attr=value", with "=text" only on elements
  // without children. A FileFormat with a country code attribute gives " FileFormat
  // @CountryCode=FR=" followed by its text.
  auto visit = [&](auto& self, xml::Element e) -> void {
    out += " " + std::string(e.local_name());
    for (const auto& [name, value] : e.attrs()) out += " @" + name + "=" + value;
    if (auto t = e.text(); t && e.child_count() == 0) out += "=" + *t;
    for (xml::Element ch : e.children()) self(self, ch);
  };
  for (xml::Element ch : params.children()) visit(visit, ch);
  return out;
}

TEST(OrderParams, EachOrderTypeSendsItsOwn) {
  struct Case {
    std::function<void(EbicsClient&)> order;
    std::string expected;
  };
  // A start date without an end runs the range to today's local date.
  std::string today = calendar::iso_format(local_today());
  const Case cases[] = {
      {[](EbicsClient& c) { c.STA(); }, "StandardOrderParams:"},
      {[](EbicsClient& c) { c.STA(std::string("2018-01-15")); },
       "StandardOrderParams: DateRange Start=2018-01-15 End=" + today},
      {[](EbicsClient& c) {
         // An end without a start opens the range at 2000-01-01.
         c.C53({}, Date{2018, 1, 31});
       },
       "StandardOrderParams: DateRange Start=2000-01-01 End=2018-01-31"},
      {[](EbicsClient& c) { c.VMK(std::string("2018-01-15T10:30:00"), std::string("2018-01-01")); },
       "StandardOrderParams: DateRange Start=2018-01-15 End=2018-01-01"},
      {[](EbicsClient& c) { c.HAA(); }, "StandardOrderParams:"},
      {[](EbicsClient& c) { c.FUL("pain.001.001.03", "data"); }, "FULOrderParams: FileFormat=pain.001.001.03"},
      {[](EbicsClient& c) {
         // Parameters come out in the order given, each value typed as string.
         c.FUL("pain.001.001.03", "data2", "FR", {{"TEST", "TRUE"}, {"B", "2"}});
       },
       "FULOrderParams: Parameter Name=TEST Value @Type=string=TRUE Parameter Name=B Value @Type=string=2 FileFormat "
       "@CountryCode=FR=pain.001.001.03"},
      {[](EbicsClient& c) {
         c.FDL("camt.xxx.cfonb120.stm", std::string("2018-01-15"), {}, "FR", {{"A", "1"}});
       },
       "FDLOrderParams: DateRange Start=2018-01-15 End=" + today +
           " Parameter Name=A Value @Type=string=1 FileFormat @CountryCode=FR=camt.xxx.cfonb120.stm"},
      {[](EbicsClient& c) { c.HVU(); }, "HVUOrderParams: OrderTypes"},
      {[](EbicsClient& c) {
         c.HVU(std::vector<std::string>{"CCT", "CDD"});
       },
       "HVUOrderParams: OrderTypes=CCT CDD"},
      {[](EbicsClient& c) { c.HVZ(std::string("CCT")); }, "HVZOrderParams: OrderTypes=CCT"},
      {[](EbicsClient& c) { c.HVD("A001", "CCT"); }, "HVDOrderParams: PartnerID=PARTNER1 OrderType=CCT OrderID=A001"},
      {[](EbicsClient& c) { c.HVT("A001", "CCT", true, 10, 5, "OTHER"); },
       "HVTOrderParams: PartnerID=OTHER OrderType=CCT OrderID=A001 OrderFlags @completeOrderData=true "
       "@fetchLimit=10 @fetchOffset=5"},
      {[](EbicsClient& c) { c.HVE("A001", "CCT", b64encode(std::string(32, 'h'))); },
       "HVEOrderParams: PartnerID=PARTNER1 OrderType=CCT OrderID=A001"},
  };
  for (const Case& k : cases) EXPECT_EQ(params_of(dry(k.order)), k.expected);
}

// A CCT needs payment method TRF, a CDD needs DD with code CORE, a CDB B2B and a CD1 COR1; a
// document that passes reaches DryRunStop.
TEST(Payments, MarkersDecideTheKind) {
  const std::string sct = "<Document><PmtMtd>TRF</PmtMtd></Document>";
  const std::string core = "<Document><PmtMtd>DD</PmtMtd><Cd>CORE</Cd></Document>";
  const std::string b2b = "<Document><PmtMtd>DD</PmtMtd><Cd>B2B</Cd></Document>";
  struct Case {
    std::string order_type, document, error;
  };
  for (const Case& k :
       {Case{"CCT", sct, ""}, Case{"CCT", core, "document is not of type SCT"}, Case{"CDD", core, ""},
        Case{"CDD", b2b, "document is not of type SDD CORE"}, Case{"CDD", sct, "document is not of type SDD CORE"},
        Case{"CDB", b2b, ""}, Case{"CD1", "<PmtMtd>DD</PmtMtd> <Cd>COR1</Cd>", ""},
        Case{"CDD", "<p:PmtMtd>DD</p:PmtMtd><Cd>CORE</Cd>", "document is not of type SDD CORE"}}) {
    auto c = client();
    c->set_dry_run(true);
    auto run = [&] {
      if (k.order_type == "CCT") c->CCT(k.document);
      if (k.order_type == "CDD") c->CDD(k.document);
      if (k.order_type == "CD1") c->CD1(k.document);
      if (k.order_type == "CDB") c->CDB(k.document);
    };
    if (k.error.empty()) {
      EXPECT_THROW(run(), DryRunStop) << k.order_type << k.document;
    } else {
      try {
        run();
        FAIL() << k.order_type << k.document;
      } catch (const ValueError& e) { EXPECT_EQ(e.what(), k.error); }
    }
  }
  // The static check can be called without a client. For CCT it accepts "HIGH" too; for CD1 it
  // refuses CORE with the expected and found scheme in its message.
  EXPECT_NO_THROW(EbicsClient::check_payment_scheme("CDB", "B2B"));
  EXPECT_NO_THROW(EbicsClient::check_payment_scheme("CCT", "HIGH"));
  try {
    EbicsClient::check_payment_scheme("CD1", "CORE");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "SEPADirectDebit instance must be of type 'COR1', got 'CORE'");
  }
}

// --- distributed signature look-up ----------------------------------------------------------------

TEST(PendingOrders, TheFirstEntryOfOrderAndPartnerGivesTypeAndDigest) {
  // Three entries share id A001: a CDD from another partner, a CCT from PARTNER1 with a digest,
  // and a CDB from PARTNER1 without one.
  const std::string overview = std::string("<HVZResponseOrderData xmlns=\"") + kNs + "\">" +
                               "<OrderDetails><OrderType>CDD</OrderType><OrderID>A001</OrderID>"
                               "<DataDigest>b3RoZXI=</DataDigest><OriginatorInfo><PartnerID>OTHER</PartnerID>"
                               "</OriginatorInfo></OrderDetails>"
                               "<OrderDetails><OrderType>CCT</OrderType><OrderID>A001</OrderID>"
                               "<DataDigest>ZGlnZXN0</DataDigest><OriginatorInfo><PartnerID>PARTNER1</PartnerID>"
                               "</OriginatorInfo></OrderDetails>"
                               "<OrderDetails><OrderType>CDB</OrderType><OrderID>A001</OrderID>"
                               "<OriginatorInfo><PartnerID>PARTNER1</PartnerID></OriginatorInfo></OrderDetails>"
                               "</HVZResponseOrderData>";
  // What the signature request would carry, or the look-up's error.
  auto sign = [&](const std::string& orderid, const std::string& ordertype) -> std::string {
    auto c = client();
    DownloadBank bank{.data = overview};
    // The HVZ look-up runs through DownloadBank. The HVE request is stopped by throwing DryRunStop
    // from the bank, so stop.rendered() is the request the client posted.
    c->bank = [&](const std::string& request) {
      if (text_of(request, "header/static/OrderDetails/OrderType") == "HVE") throw DryRunStop(request);
      return bank(request);
    };
    try {
      c->HVE(orderid, ordertype);
    } catch (const DryRunStop& stop) {
      EXPECT_EQ(c->pending_receipts().size(), 1u);  // the overview's
      return params_of(stop.rendered()) + " " + text_of(stop.rendered(), "*/NumSegments");
    } catch (const ValueError& e) { return e.what(); }
    // Reached only if HVE returned without posting a signature request.
    return "sent";
  };
  // The type found replaces the one given; the other partner's entry and a
  // different letter case do not match.
  EXPECT_EQ(sign("A001", "CDD"), "HVEOrderParams: PartnerID=PARTNER1 OrderType=CCT OrderID=A001 0");
  EXPECT_EQ(sign("a001", "CCT"), "order \"a001\" not found");
  EXPECT_EQ(sign("A002", ""), "order \"A002\" not found");
  // No data at the bank: the order is not found.
  auto c = client();
  // The look-up's download finds no data at the bank.
  c->bank = [](const std::string&) {
    return answer("", "<TransactionPhase>Initialisation</TransactionPhase>", "", "090005");
  };
  EXPECT_THROW(c->HVD("A001"), ValueError);
  // Only the look-up was posted: no receipt, and no HVD request.
  EXPECT_EQ(c->posted.size(), 1u);
}

TEST(DateParams, EmptyTextCountsAsMissing) {
  // An empty string and an absent date both give an empty parameter object.
  EXPECT_EQ(date_params(std::string(), std::string()), xml::Dict::object());
  EXPECT_EQ(date_params({}, {}), xml::Dict::object());
  // Only the formats the client parses are accepted, and the day.month.year form is refused.
  EXPECT_THROW(date_params(std::string("15.01.2018"), {}), ValueError);
  // Only the first four-byte marker counts as a zip; the second, which also starts with PK, does
  // not.
  EXPECT_TRUE(is_zip(std::string("PK\x03\x04rest", 8)));
  EXPECT_FALSE(is_zip(std::string("PK\x05\x06", 4)));
}

}  // namespace
}  // namespace kestrum::ebics
