// An account holder: IBAN, BIC, name and address reduced to the SEPA
// character set, an optional ultimate name, and either a creditor identifier
// (creditor account) or a mandate (debtor account).
//
// Account <-> Mandate without an owning cycle:
//   - set_mandate() makes a mandate of the account's own making (no debtor);
//     the account owns it (own_mandate_).
//   - A Mandate built from a stored record owns its debtor Account and links
//     back with bind_mandate(): the account keeps only a weak_ptr to it. The
//     Mandate should hand out its debtor as a shared_ptr that keeps the
//     mandate alive (aliasing constructor), so that the link stays valid as
//     long as either side is held.
//   - set_mandate() builds its Mandate through the factory that mandate.cpp
//     registers with set_mandate_factory() (Account only forward-declares
//     Mandate).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::sepa {

class Mandate;  // sepa/model/mandate.hpp

// Builds a Mandate from the partial record {"mref", "signed" (YYYY-MM-DD),
// "recurrent"}: no debtor, no creditor.
using MandateFactory = std::shared_ptr<Mandate> (*)(const std::string& mref, const std::string& signed_iso,
                                                    bool recurrent);
KESTRUM_API void set_mandate_factory(MandateFactory factory);

class KESTRUM_API Account : public std::enable_shared_from_this<Account> {
 public:
  // The `iban` argument: an IBAN, or a pair. A pair whose first element is
  // digits only is (account number, bank code) and becomes a German IBAN;
  // any other pair is (IBAN, BIC).
  struct IbanPair {
    std::string first, second;
  };
  using IbanArg = std::variant<std::string, IbanPair>;

  // The checked constructor (ValueError "missing name", "max length of name
  // exceeded", "invalid country code", "invalid iban or bic"; errors of the
  // bank-data library pass through).
  static std::shared_ptr<Account> create(const IbanArg& iban, std::string_view name,
                                         std::optional<std::string> country = std::nullopt,
                                         std::optional<std::string> city = std::nullopt,
                                         std::optional<std::string> postcode = std::nullopt,
                                         std::optional<std::string> street = std::nullopt);

  // The fields as stored, without any check: for records the library reads
  // back (a mandate's debtor and creditor).
  struct Fields {
    std::string iban;
    std::optional<std::string> bic, name, country, city, postcode, street, ultimate_name, cid;
  };
  static std::shared_ptr<Account> from_fields(Fields fields);

  const std::string& iban() const { return f_.iban; }
  const std::optional<std::string>& bic() const { return f_.bic; }
  const std::optional<std::string>& name() const { return f_.name; }
  const std::optional<std::string>& country() const { return f_.country; }
  const std::optional<std::string>& city() const { return f_.city; }
  const std::optional<std::string>& postcode() const { return f_.postcode; }
  const std::optional<std::string>& street() const { return f_.street; }
  const std::optional<std::string>& ultimate_name() const { return f_.ultimate_name; }
  const std::optional<std::string>& cid() const { return f_.cid; }

  // The mandate: the bound one while it lives, else the account's own.
  std::shared_ptr<Mandate> mandate() const;
  bool has_mandate() const { return mandate() != nullptr; }

  void set_ultimate_name(std::optional<std::string_view> name);
  void set_creditor_id(std::optional<std::string_view> cid);
  // `signed_on`: the date of signature, or an ISO 8601 text read after the
  // reference checks (a date-time counts with its date; a text without a
  // date is ValueError "invalid date of signature").
  using Signed = std::variant<std::string, Date>;
  std::shared_ptr<Mandate> set_mandate(std::string_view mref, const Signed& signed_on, bool recurrent = false);

  // Direct links of a Mandate read from a record, without the setters' checks.
  void bind_mandate(std::weak_ptr<Mandate> mandate);
  void set_cid_unchecked(std::optional<std::string> cid) { f_.cid = std::move(cid); }

 private:
  Account() = default;
  Fields f_;
  std::shared_ptr<Mandate> own_mandate_;  // made by set_mandate (no debtor)
  std::weak_ptr<Mandate> bound_mandate_;  // a stored mandate whose debtor this is
  bool bound_ = false;
};

}  // namespace kestrum::sepa
