// The EBICS client: one bank, one subscriber (or none), one protocol
// version. It runs the three transactions of the protocol (upload, download,
// download receipt) and offers one method per business order type.
//
//   auto client = std::make_shared<EbicsClient>(bank, user);      // "H004"
//   std::optional<Inflated> mt940 = client->STA("2024-03-01");      // one download
//   client->confirm_download();                                     // receipts of all pending downloads
//   std::optional<std::string> order_id = client->CCT(pain001);
//
// Every request goes through the request layer (messages/), which reads the
// bank, the user and the settings through the ClientContext this class
// implements. A binding derives from it to give the transport, the dry-run
// switch, the order-parameter styles and long local work Python's rules.
//
// A client may be used from several threads: its transactions (uploads,
// downloads, receipts) take turns, so that a receipt never confirms a
// download that another thread is still fetching. Several clients run in
// parallel. In a child of fork(), a client whose turn another thread of the
// parent held at the fork refuses every transaction (RuntimeError): that
// transaction's outcome is the parent's to learn, and nothing of it is sent
// again.
#pragma once
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/datetime.hpp"
#include "core/fork_checked_mutex.hpp"
#include "core/fork_safe_mutex.hpp"
#include "ebics/client/upload_guard.hpp"
#include "ebics/keyring/bank.hpp"
#include "ebics/keyring/user.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/context.hpp"
#include "xml/dict.hpp"

namespace kestrum::ebics {

// A date of an order's date range: none, ISO 8601 text (a date or a
// date-time; empty text counts as none) or a date.
using DateArg = std::variant<std::monostate, std::string, Date>;

// The date-range order parameters: an empty object when neither date is
// given, else {"DateRange": {"Start": ..., "End": ...}} with "%Y-%m-%d"
// dates; a missing start is 2000-01-01, a missing end today (local). The two
// dates are not compared. Errors of the ISO 8601 reader pass through.
KESTRUM_API xml::Dict date_params(const DateArg& start, const DateArg& end);

// Custom parameters of FUL and FDL: (name, value) in the caller's order.
using CustomParams = std::vector<std::pair<std::string, std::string>>;

// The parameters of a generic file transfer: the date range (FDL), one
// Parameter element per custom parameter, then FileFormat with its
// CountryCode when the country is not empty.
KESTRUM_API xml::Dict file_params(std::string_view filetype, std::string_view country, const CustomParams& params,
                                  const xml::Dict& dates = nullptr);

// Data that starts with a zip archive's local file header ("PK\3\4").
KESTRUM_API bool is_zip(std::string_view data);

class KESTRUM_API EbicsClient : public ClientContext, public std::enable_shared_from_this<EbicsClient> {
 public:
  // version "H003" or "H004" (ValueError otherwise). RuntimeError "not all
  // user keys available" when a user is given whose key set does not hold
  // exactly three keys. Contacts no server, reads no file.
  EbicsClient(BankPtr bank, UserPtr user, std::string version = "H004");
  ~EbicsClient() override;
  EbicsClient(const EbicsClient&) = delete;
  EbicsClient& operator=(const EbicsClient&) = delete;

  const BankPtr& bank() const { return bank_; }
  const UserPtr& user() const { return user_; }  // nullptr: no subscriber

  // --- settings ----------------------------------------------------------------
  long long timeout_seconds() const;  // 30
  void set_timeout(long long seconds);
  bool check_ssl() const;  // true
  void set_check_ssl(bool value);
  bool suppress_no_data_error() const;  // false
  void set_suppress_no_data_error(bool value);
  // The dry-run switch (false): sending renders, then stops with DryRunStop.
  void set_dry_run(bool value);

  // The transaction id of the latest download (none until one reached the
  // bank's first answer, and after a download that ended without data).
  std::optional<std::string> last_trans_id() const;
  // Downloads whose receipt has not been sent, in the order they started.
  std::vector<std::string> pending_receipts() const;

  // The order id the client sends with an order: under "H003" the bank's
  // generator's id, upper-cased (ValueError "invalid order id '%s'" unless
  // it is a capital letter and three capitals or digits); none under "H004",
  // where the bank assigns it.
  std::optional<std::string> order_id();

  // --- the transactions -----------------------------------------------------------

  // One upload transaction: INFO "process order type %s", the electronic
  // signature over `data` (a digest with `prehashed`), the duplicate guard
  // (an UploadClaim, taken before the client's turn: ValueError "document
  // already uploaded", or a wait of at most the client's time-out for the
  // same data's upload on another thread), the order data packed and cut
  // into segments of 1048576 characters, each transfer resent once after a
  // time-out. "SPR", prehashed and empty data send the signature alone,
  // unguarded. Returns the order id.
  // `before_transfer` runs once the bank has opened the transaction, before
  // the first request that carries order data goes out (what it throws ends
  // the upload there). `outcome` is told how the upload ended, whatever the
  // way out; the guard's waiters are told the same.
  std::optional<std::string> upload(std::string_view order_type, std::string_view data,
                                    const xml::Dict& params = nullptr, bool prehashed = false,
                                    const std::function<void()>& before_transfer = nullptr,
                                    UploadOutcome* outcome = nullptr);

  // One download transaction: the order data decrypted and decompressed, or
  // none when the bank has none and suppress_no_data_error is set. The data
  // comes in the pieces it was inflated into, so that a caller builds its
  // result from them without holding it twice (take() gives one block).
  // The transaction stays pending for its receipt once the bank has
  // answered the initialisation.
  std::optional<Inflated> download(std::string_view order_type, const xml::Dict& params = nullptr);

  // Sends the receipt of one pending download (ValueError "trans_id does not
  // exist" for another id) or, with an empty id, of all of them. Failed
  // receipts are reported (receipt_failed) unless the dry-run switch is on;
  // for one id the failure is raised again, for all of them the others are
  // still sent. Ids leave the pending list before their receipt is sent. A
  // download in progress on another thread is waited for.
  void confirm_download(std::string_view trans_id = {}, bool success = true);

  // --- statements, reports and parameters (raw order data) ------------------------
  std::optional<Inflated> STA(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> VMK(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> PTK(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> HAC(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> HKD();
  std::optional<Inflated> HTD();
  std::optional<Inflated> HPD();
  std::optional<Inflated> HAA();
  std::optional<Inflated> C52(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> C53(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> C54(const DateArg& start = {}, const DateArg& end = {});
  std::optional<Inflated> CRZ();
  std::optional<Inflated> CDZ();

  // --- payment uploads and the access lock -----------------------------------------

  // A payment file as bytes: ValueError with the order type's message when
  // a marker of its kind is missing ("document is not of type SCT", "... SDD
  // CORE", "... SDD COR1", "... SDD B2B"). Returns the order id.
  std::optional<std::string> CCT(std::string_view document);
  std::optional<std::string> CDD(std::string_view document);
  std::optional<std::string> CD1(std::string_view document);
  std::optional<std::string> CDB(std::string_view document);
  // Locks the subscriber's access at the bank.
  std::optional<std::string> SPR();

  // A rendered payment object: ValueError "SEPADirectDebit instance must be
  // of type '%s', got '%s'" when the scheme `type` is not the one of the
  // direct-debit order type (none for CCT); then uploaded unchecked.
  static void check_payment_scheme(std::string_view order_type, std::string_view type);
  std::optional<std::string> upload_payment(std::string_view order_type, std::string_view rendered);

  // --- generic file transfer -----------------------------------------------------------
  std::optional<std::string> FUL(std::string_view filetype, std::string_view data, std::string_view country = {},
                                 const CustomParams& params = {});
  std::optional<Inflated> FDL(std::string_view filetype, const DateArg& start = {}, const DateArg& end = {},
                              std::string_view country = {}, const CustomParams& params = {});

  // --- distributed signature -------------------------------------------------------------
  // Order types of an overview: none (all), a text used as it is, or a list
  // sent as the schema's space-separated list.
  using OrderTypes = std::variant<std::monostate, std::string, std::vector<std::string>>;
  std::optional<Inflated> HVU(const OrderTypes& ordertypes = {});
  std::optional<Inflated> HVZ(const OrderTypes& ordertypes = {});
  // An empty ordertype (and hash) is looked up in the HVU (HVZ) overview
  // (ValueError "order "%s" not found"); an empty partnerid is the user's.
  std::optional<Inflated> HVD(std::string_view orderid, std::string_view ordertype = {},
                              std::string_view partnerid = {});
  std::optional<Inflated> HVT(std::string_view orderid, std::string_view ordertype = {}, bool source = false,
                              long long limit = 100, long long offset = 0, std::string_view partnerid = {});
  // hash: the order data's digest in Base64.
  std::optional<std::string> HVE(std::string_view orderid, std::string_view ordertype = {}, std::string_view hash = {},
                                 std::string_view partnerid = {});
  std::optional<std::string> HVS(std::string_view orderid, std::string_view ordertype = {}, std::string_view hash = {},
                                 std::string_view partnerid = {});

  // --- ClientContext ---------------------------------------------------------------
  std::string version() const override { return version_; }
  std::string host_id() const override;
  std::string url() const override;
  size_t bank_key_count() const override;
  EbicsKeyPtr bank_key(char type) const override;
  std::string partner_id() const override;
  std::string user_id() const override;
  std::string system_id() const override;
  bool manual_approval() const override;
  EbicsKeyPtr user_key(char type) const override;
  std::optional<double> timeout() const override;
  bool check_ssl_certificates() const override;
  bool dry_run() const override;
  std::string next_order_id(std::string_view partner_id) const override;

  // Runs `while_held` holding the lock of the settings and pending
  // receipts. For tests only.
  void hold_for_testing(const std::function<void()>& while_held) const {
    std::lock_guard lock(mutex_);
    while_held();
  }

 protected:
  // Long local work that touches no Python object (packing, unpacking).
  virtual void run_unlocked(const std::function<void()>& work) const;
  // Waits for the client's turn to run a transaction and takes it. A
  // binding whose callers hold the GIL waits without it. The turn is the
  // thread's already when it runs a transaction (a log handler or a bank's
  // order-id generator may start another one). RuntimeError in a child of
  // fork() when another thread of the parent held it at the fork.
  virtual void wait_for_turn(ForkCheckedMutex& turn) const;
  // Where the duplicate guard keeps its digests.
  virtual RecentUploads& upload_digests() const;
  // Waits for another thread's upload of the same order data to end (see
  // UploadClaim::Wait; the claim bounds the wait by the client's time-out).
  // A binding whose callers hold the GIL waits without it, and lets a
  // signal end the wait.
  virtual void wait_for_upload(const UploadClaim::Ended& ended) const;
  // A receipt that failed while the dry-run switch was off: ERROR "failed to
  // confirm download (%s)" with the exception.
  virtual void receipt_failed(const std::string& trans_id, std::exception_ptr error) const;

 private:
  // Held for the length of one transaction.
  class Turn {
   public:
    explicit Turn(const EbicsClient& client) : turn_(client.turn_) {
      client.wait_for_turn(turn_);
      enter_transaction();
    }
    ~Turn() {
      leave_transaction();
      turn_.unlock();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ForkCheckedMutex& turn_;
  };

  ClientContextPtr self() const { return shared_from_this(); }
  std::optional<std::string> payment(std::string_view order_type, std::string_view document);
  // The HV order look-up: (order type, digest) of the entry of `orderid`
  // submitted under `partner` in the HVU or HVZ overview.
  std::pair<std::string, std::string> find_pending_order(std::string_view overview_type, std::string_view orderid,
                                                         const std::string& partner);
  std::string hv_partner(std::string_view partnerid) const;

  std::string version_;
  BankPtr bank_;
  UserPtr user_;
  mutable ForkCheckedMutex turn_;  // one transaction at a time
  mutable ForkSafeMutex mutex_;    // the fields below
  std::optional<std::string> last_tid_;
  bool check_ssl_ = true;
  long long timeout_ = 30;
  bool suppress_no_data_error_ = false;
  bool dry_run_ = false;
  // The downloads pending for a receipt, of the process that made them: a
  // child of fork() holds its parent's data nowhere, and must not confirm
  // them (own_trans_ids).
  mutable std::vector<std::string> trans_ids_;
  mutable pid_t trans_ids_pid_ = getpid();
  std::vector<std::string>& own_trans_ids() const;
};

using EbicsClientPtr = std::shared_ptr<EbicsClient>;

}  // namespace kestrum::ebics
