// Mandate: one SEPA direct-debit mandate, read-only apart from `recurrent`,
// built from a mandate PDF (its info record) or from a MandateInfo record.
//
// Ownership with Account: a Mandate owns its debtor and creditor Accounts;
// the debtor links back weakly (Account::bind_mandate). debtor() hands the
// account out as a shared_ptr that shares the Mandate's ownership, so the
// pair lives as long as either is held and no owning cycle exists.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/dates.hpp"
#include "core/errors.hpp"
#include "sepa/model/mandate_info.hpp"

namespace kestrum::sepa {

class Account;

class KESTRUM_API Mandate : public std::enable_shared_from_this<Mandate> {
 public:
  // A record member's own value, kept as recorded (null: absent or none).
  using Value = nlohmann::ordered_json;

  // ValueError "path does not exist" unless path is an existing regular
  // file; RuntimeError "PDF is not a SEPA mandate" for a PDF without record;
  // the errors of get_sepa_info and of the record (see from_record).
  static std::shared_ptr<Mandate> from_path(const std::string& path);
  // KeyError (the key) for a missing "mref" or "signed" or party key; the
  // errors of parse_iso8601 and of Account. The record is only read.
  static std::shared_ptr<Mandate> from_record(const MandateInfo& record);

  const Value& mref() const { return mref_; }
  const DateValue& signed_on() const { return signed_; }
  const Value& recurrent() const { return recurrent_; }
  const Value& b2b() const { return b2b_; }
  const Value& cid() const { return cid_; }
  const DateValue& created() const { return created_; }
  const DateValue& modified() const { return modified_; }
  const DateValue& executed() const { return executed_; }
  const Value& closed() const { return closed_; }
  std::shared_ptr<Account> debtor() const;    // nullptr when the record has none
  std::shared_ptr<Account> creditor() const;  // nullptr when the record has none
  const std::optional<std::string>& pdf_path() const { return pdf_path_; }

  // Held in memory only; the PDF and the record stay as they are.
  void set_recurrent(bool recurrent) { recurrent_ = recurrent; }

  // True without a PDF; otherwise signed, not closed, a one-off mandate not
  // yet executed, and at most 1080 days since the last execution (before
  // any, since the signature), counted to `today`.
  bool is_valid(const Date& today) const;
  bool is_valid() const;  // today from the SEPA model's clock

  // A record value counts as set unless it is null, false, zero or empty.
  static bool is_set(const Value& v);

 private:
  Mandate() = default;
  void read(const MandateInfo& record);

  Value mref_, recurrent_, b2b_, cid_, closed_;
  DateValue signed_, created_, modified_, executed_;
  std::shared_ptr<Account> debtor_, creditor_;
  std::optional<std::string> pdf_path_;
};

}  // namespace kestrum::sepa
