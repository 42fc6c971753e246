#include "ebics/client/client.hpp"

#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/codecs.hpp"
#include "core/exit_gate.hpp"
#include "core/log.hpp"
#include "core/slices.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/keys/ossl.hpp"
#include "ebics/keys/secret.hpp"
#include "ebics/messages/errors.hpp"
#include "ebics/messages/requests.hpp"
#include "ebics/messages/signature.hpp"
#include "xml/serialize.hpp"

namespace kestrum::ebics {

namespace {

constexpr const char* kLogger = "kestrum.ebics";
constexpr size_t kBlockSize = 1048576;  // characters of packed order data per segment
constexpr size_t kTransactionKeySize = 16;
constexpr const char* kInUseAtFork =
    "this EbicsClient was in use by another thread when the process forked; use it in the parent only, or make a new "
    "EbicsClient in the child";
constexpr int kNoDownloadData = 90005;         // EBICS_NO_DOWNLOAD_DATA_AVAILABLE
constexpr int kSegmentNumberExceeded = 91104;  // EBICS_TX_SEGMENT_NUMBER_EXCEEDED

// White space as Python's str.strip() sees it.
bool is_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  UCharDirection d = u_charDirection(c);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR ||
         u_charType(c) == U_SPACE_SEPARATOR;
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  return u.toUTF8String(out);
}

std::string strip(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t begin = 0, end = u.length();
  while (begin < end && is_space(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!is_space(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  return u.tempSubStringBetween(begin, end).toUTF8String(out);
}

// An order type as every transaction uses it: upper-cased, then stripped.
std::string normalise(std::string_view order_type) { return strip(to_upper(order_type)); }

// SHA-1 of a, b and c joined; a (the order data) in slices.
std::string sha1_hex(std::string_view a, std::string_view b, std::string_view c) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw RuntimeError("SHA-1 failed");
  auto update = [&](std::string_view part) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw RuntimeError("SHA-1 failed");
  };
  for_each_slice(a.size(), [&](size_t at, size_t n) { update(a.substr(at, n)); });
  update(b);
  update(c);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw RuntimeError("SHA-1 failed");
  return hexlify(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The longest wait for another thread's upload of the same data: the
// client's time-out, none below zero, capped so that no deadline overflows.
std::chrono::milliseconds wait_limit(long long seconds) {
  constexpr long long kYear = 366LL * 24 * 3600;
  return std::chrono::seconds(std::clamp(seconds, 0LL, kYear));
}

Secret transaction_key() {
  Secret key(kTransactionKeySize);
  if (RAND_bytes(key.data(), int(key.size())) != 1) throw RuntimeError("random source failed");
  return key;
}

// The text of an element of the bank's answer that the transaction cannot
// go on without.
std::string required_text(const Response& r, std::string_view path, const char* name) {
  xml::Element e = r.find(path);
  if (!e) throw AttributeError(std::string("the bank's answer has no ") + name);
  return e.text_or_empty();
}

std::string required_order_data(const Response& r) {
  xml::Element e = r.root().find("body/DataTransfer/OrderData");
  if (!e) throw AttributeError("the bank's answer has no OrderData");
  return e.text_or_empty();
}

// Sends a transfer request, and the same request once more when the first
// send timed out (`on_resend` runs before the second send).
Response send_with_resend(EbicsRequest& request, const std::function<void()>& on_resend = nullptr) {
  try {
    return request.send();
  } catch (const TimeoutError&) {
    if (on_resend) on_resend();
    return request.send();
  }
}

}  // namespace

// --- the object ------------------------------------------------------------------------

EbicsClient::EbicsClient(BankPtr bank, UserPtr user, std::string version)
    : version_(std::move(version)), bank_(std::move(bank)), user_(std::move(user)), turn_(kInUseAtFork) {
  if (!bank_) throw TypeError("bank required");
  if (version_ != "H003" && version_ != "H004") throw ValueError("unsupported protocol version '" + version_ + "'");
  if (user_ && user_->keys().size() != 3) throw RuntimeError("not all user keys available");
}

EbicsClient::~EbicsClient() = default;

long long EbicsClient::timeout_seconds() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}
void EbicsClient::set_timeout(long long seconds) {
  std::lock_guard lock(mutex_);
  timeout_ = seconds;
}
bool EbicsClient::check_ssl() const {
  std::lock_guard lock(mutex_);
  return check_ssl_;
}
void EbicsClient::set_check_ssl(bool value) {
  std::lock_guard lock(mutex_);
  check_ssl_ = value;
}
bool EbicsClient::suppress_no_data_error() const {
  std::lock_guard lock(mutex_);
  return suppress_no_data_error_;
}
void EbicsClient::set_suppress_no_data_error(bool value) {
  std::lock_guard lock(mutex_);
  suppress_no_data_error_ = value;
}
void EbicsClient::set_dry_run(bool value) {
  std::lock_guard lock(mutex_);
  dry_run_ = value;
}
std::optional<std::string> EbicsClient::last_trans_id() const {
  std::lock_guard lock(mutex_);
  return last_tid_;
}
std::vector<std::string> EbicsClient::pending_receipts() const {
  std::lock_guard lock(mutex_);
  return own_trans_ids();
}

// With mutex_ held. In a child of fork(), the first look lets go of the
// parent's pending downloads.
std::vector<std::string>& EbicsClient::own_trans_ids() const {
  if (trans_ids_pid_ != getpid()) {
    trans_ids_.clear();
    trans_ids_pid_ = getpid();
  }
  return trans_ids_;
}

// --- what the request layer reads -------------------------------------------------------

std::string EbicsClient::host_id() const { return bank_->hostid(); }
std::string EbicsClient::url() const { return bank_->url(); }
size_t EbicsClient::bank_key_count() const { return bank_->keys().size(); }
EbicsKeyPtr EbicsClient::bank_key(char type) const {
  EbicsKeyPtr key = bank_->keys().get(std::string(1, type));
  if (!key) throw KeyError(std::string(1, type));
  return key;
}
std::string EbicsClient::partner_id() const {
  if (!user_) throw no_user_error("partnerid");
  return user_->partnerid();
}
std::string EbicsClient::user_id() const {
  if (!user_) throw no_user_error("userid");
  return user_->userid();
}
std::string EbicsClient::system_id() const {
  if (!user_) throw no_user_error("systemid");
  return user_->systemid().value_or(std::string());
}
bool EbicsClient::manual_approval() const {
  if (!user_) throw no_user_error("manual_approval");
  return user_->manual_approval();
}
EbicsKeyPtr EbicsClient::user_key(char type) const {
  if (!user_) throw no_user_error("_keys");
  EbicsKeyPtr key = user_->keys().get(std::string(1, type));
  if (!key) throw KeyError(std::string(1, type));
  return key;
}
std::optional<double> EbicsClient::timeout() const { return double(timeout_seconds()); }
bool EbicsClient::check_ssl_certificates() const { return check_ssl(); }
bool EbicsClient::dry_run() const {
  std::lock_guard lock(mutex_);
  return dry_run_;
}
std::string EbicsClient::next_order_id(std::string_view partner_id) const {
  return bank_->next_order_id(std::string(partner_id));
}

void EbicsClient::run_unlocked(const std::function<void()>& work) const { work(); }
void EbicsClient::wait_for_turn(ForkCheckedMutex& turn) const { exit_gate::lock_waiting(turn); }
RecentUploads& EbicsClient::upload_digests() const { return recent_uploads(); }
void EbicsClient::wait_for_upload(const UploadClaim::Ended& ended) const {
  exit_gate::Waiting waiting;
  while (!ended(std::chrono::seconds(1))) {}
}
void EbicsClient::receipt_failed(const std::string& trans_id, std::exception_ptr) const {
  log::write(kLogger, log::ERROR, "failed to confirm download (%s)", {trans_id}, true);
}

std::optional<std::string> EbicsClient::order_id() {
  if (version_ != "H003") return std::nullopt;
  std::string id = to_upper(next_order_id(partner_id()));
  bool valid = id.size() == 4 && id[0] >= 'A' && id[0] <= 'Z';
  for (size_t i = 1; valid && i < 4; ++i) valid = (id[i] >= 'A' && id[i] <= 'Z') || (id[i] >= '0' && id[i] <= '9');
  if (!valid) throw ValueError("invalid order id '" + id + "'");
  return id;
}

// --- upload -------------------------------------------------------------------------------

std::optional<std::string> EbicsClient::upload(std::string_view order_type_arg, std::string_view data,
                                               const xml::Dict& params, bool prehashed,
                                               const std::function<void()>& before_transfer, UploadOutcome* outcome) {
  std::string order_type = normalise(order_type_arg);
  std::string_view order_data = prehashed || order_type == "SPR" ? std::string_view() : data;
  // The guard's digest comes first, so that a log handler uploading the same
  // data from this upload's records is refused as an upload inside it.
  // Without a user there is none: making the signature fails below.
  std::optional<std::string> digest;
  if (!order_data.empty() && user_) {
    std::string host = host_id(), partner = partner_id();
    run_unlocked([&] { digest = sha1_hex(order_data, host, partner); });
  }
  Secret key;
  std::string sig_data;
  {
    std::optional<PreparingUpload> preparing;
    if (digest) preparing.emplace(*digest);
    // Logged by every upload, one the guard refuses or holds up too.
    log::info(kLogger, "process order type %s", {order_type});
    key = transaction_key();
    // Made before the guard, so that a missing user or a key that cannot
    // sign is reported as such, whatever the guard would say.
    run_unlocked(
        [&] { sig_data = pack(xml::render(user_signature_data(*this, data, prehashed).root()), key.view()); });
  }

  // How the upload ended, decided here only: the guard's waiters and the
  // caller read it.
  UploadOutcome ended = UploadOutcome::kNotSent;
  // The request that completes the order at the bank (the last segment, or
  // the initialisation when no order data goes): from the moment it goes out
  // the bank may hold the order whatever reaches us, unless it refused it in
  // a signed answer to the first send (one to a resend may follow a first
  // send it took).
  auto send_last = [&ended](EbicsRequest& request, bool resend) {
    ended = UploadOutcome::kUnknown;
    bool resent = false;
    try {
      return resend ? send_with_resend(request, [&resent] { resent = true; }) : request.send();
    } catch (const EbicsReturnCodeError&) {
      if (!resent) ended = UploadOutcome::kRefused;
      throw;
    }
  };

  std::optional<UploadClaim> claim;
  std::optional<std::string> id;
  try {
    // Claimed before the turn: a wait for another thread's upload of the
    // same data holds up no transaction of this client, nor one that
    // thread's log handler may run on it.
    if (digest)
      claim.emplace(upload_digests(), *digest, [this](const UploadClaim::Ended& e) { wait_for_upload(e); },
                    wait_limit(timeout_seconds()));
    Turn turn(*this);
    std::string packed;
    if (!order_data.empty()) run_unlocked([&] { packed = pack(order_data, key.view()); });
    size_t segments = (packed.size() + kBlockSize - 1) / kBlockSize;

    id = order_id();
    if (claim && id) claim->set_order_id(id, false);
    EbicsRequest init = EbicsRequest::upload_init(self(), order_type, key.view(), (long long)segments, sig_data,
                                                  params, id.value_or(""));
    Response answer = segments == 0 ? send_last(init, false) : init.send();
    if (!id) {
      if (xml::Element e = answer.find("*/OrderID")) id = e.text();
    }
    if (claim) claim->set_order_id(id, true);

    if (segments > 0) {
      std::string trans_id = required_text(answer, "*/TransactionID", "TransactionID");
      if (before_transfer) before_transfer();
      for (size_t n = 1; n <= segments; ++n) {
        std::string_view segment = std::string_view(packed).substr((n - 1) * kBlockSize, kBlockSize);
        EbicsRequest transfer = EbicsRequest::upload_transfer(self(), trans_id, segment, (long long)n, n == segments);
        if (n < segments)
          send_with_resend(transfer);
        else
          send_last(transfer, true);
      }
    }
  } catch (...) {
    if (claim) claim->end(ended);
    if (outcome) *outcome = ended;
    throw;
  }
  if (outcome) *outcome = UploadOutcome::kCompleted;
  // Only a completed upload counts: a failed one may be repeated at once.
  if (claim) claim->end(UploadOutcome::kCompleted);
  return id;
}

// --- download ----------------------------------------------------------------------------

std::optional<Inflated> EbicsClient::download(std::string_view order_type_arg, const xml::Dict& params) {
  Turn turn(*this);
  {
    std::lock_guard lock(mutex_);
    last_tid_.reset();
  }
  std::string order_type = normalise(order_type_arg);
  log::info(kLogger, "process order type %s", {order_type});
  EbicsRequest init = EbicsRequest::download_init(self(), order_type, params);
  std::optional<Response> first;
  try {
    first.emplace(init.send());
  } catch (const EbicsFunctionalError& e) {
    if (e.code() == kNoDownloadData && suppress_no_data_error()) return std::nullopt;
    throw;
  }

  std::string trans_id = required_text(*first, "*/TransactionID", "TransactionID");
  {
    std::lock_guard lock(mutex_);
    last_tid_ = trans_id;
    own_trans_ids().push_back(trans_id);
  }
  // From here on the download is pending, whatever happens.
  Secret key = user_key('E')->decrypt(required_text(*first, "*/TransactionKey", "TransactionKey"));
  std::string data = required_order_data(*first);

  // The number of segments the bank announced bounds the transfers: a bank
  // that goes on marking segments as not the last breaks the protocol.
  xml::Element announced_element = first->find("*/NumSegments");
  std::string announced = announced_element.text_or_empty();
  long long limit = 0;
  try {
    BigNum n = detail::parse_int(announced, 10);
    if (!BN_is_negative(n.get()) && BN_num_bits(n.get()) <= 40) limit = (long long)BN_get_word(n.get());
  } catch (const ValueError&) {}

  // A response without SegmentNumber (optional in the schema) carries the
  // last segment; so does any lastSegment other than "false".
  auto more = [](const Response& r) { return r.find("*/SegmentNumber").attr("lastSegment") == "false"; };
  long long n = 1;
  std::optional<Response> latest = std::move(first);
  while (more(*latest)) {
    ++n;
    if (n > limit)
      throw EbicsTechnicalError(kSegmentNumberExceeded,
                                "the bank announced " + (announced.empty() ? std::string("no") : announced) +
                                    " segments but marked segment " + std::to_string(n - 1) + " as not the last");
    EbicsRequest transfer = EbicsRequest::download_transfer(self(), trans_id, std::to_string(n), announced);
    latest.emplace(send_with_resend(transfer));
    data += required_order_data(*latest);
  }

  std::optional<Inflated> out;
  run_unlocked([&] {
    std::string joined = std::move(data);
    out.emplace(unpack_pieces(joined, key.view()));
  });
  return out;
}

// --- receipts ------------------------------------------------------------------------------

void EbicsClient::confirm_download(std::string_view trans_id, bool success) {
  Turn turn(*this);
  std::vector<std::string> work;
  bool raise_error;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string>& pending = own_trans_ids();
    if (!trans_id.empty()) {
      auto it = std::find(pending.begin(), pending.end(), trans_id);
      if (it == pending.end()) throw ValueError("trans_id does not exist");
      pending.erase(it);
      work.emplace_back(trans_id);
      raise_error = true;
    } else {
      work.swap(pending);
      raise_error = false;
    }
  }
  std::string code = success ? "0" : "1";
  for (const std::string& id : work) {
    log::debug(kLogger, "confirm download (%s) with success=%s", {id, std::string(success ? "True" : "False")});
    EbicsRequest receipt = EbicsRequest::download_receipt(self(), id, code);
    try {
      receipt.send();
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (!dry_run()) receipt_failed(id, error);
      if (raise_error) std::rethrow_exception(error);
    }
  }
}

}  // namespace kestrum::ebics
