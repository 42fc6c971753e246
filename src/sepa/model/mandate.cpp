/*
 * Builds a Mandate from a JSON record, taken from a PDF's info line or passed in directly. Plain
 * members are kept as raw JSON values, dates are parsed, and the party records become Accounts.
 * The debtor account points back to the Mandate only weakly, and the accessors hand out accounts
 * that share the Mandate's ownership. At load time the file registers a factory, which lets
 * Account::set_mandate build a mandate from a reference, a signature date and the recurrent flag.
 */
#include "sepa/model/mandate.hpp"

#include <sys/stat.h>

#include "core/calendar.hpp"
#include "core/lockfile.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/clock.hpp"

namespace kestrum::sepa {

namespace {

// A missing key raises KeyError naming that key.
const Mandate::Value& member(const Mandate::Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw KeyError(key);
  return *it;
}

// An absent member and an explicit null both come back as a null Value.
Mandate::Value optional_member(const Mandate::Value& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Mandate::Value() : *it;
}

// A null date stays empty (monostate); any other non-text value raises TypeError.
DateValue date_of(const Mandate::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) throw TypeError("a mandate date must be text");
  return parse_iso8601(v.get<std::string>());
}

std::optional<std::string> text_of(const Mandate::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TypeError("a party value must be text");
  return v.get<std::string>();
}

// The Account of a party record, built through Account's own checks.
std::shared_ptr<Account> party(const Mandate::Value& p) {
  // A null iban becomes "", and Account then applies its own checks to it.
  std::string iban = text_of(member(p, "iban")).value_or("");
  std::optional<std::string> bic = text_of(member(p, "bic"));
  std::optional<std::string> name = text_of(member(p, "name"));
  std::optional<std::string> country = text_of(member(p, "country"));
  std::optional<std::string> city = text_of(member(p, "city"));
  std::optional<std::string> postcode = text_of(member(p, "postcode"));
  std::optional<std::string> street = text_of(member(p, "street"));
  Account::IbanArg id = iban;
  // An empty bic counts as none, so only the IBAN identifies the account.
  if (bic && !bic->empty()) id = Account::IbanPair{iban, *bic};
  auto account = Account::create(id, name.value_or(""), country, city, postcode, street);
  std::optional<std::string> ultimate = text_of(member(p, "ultimate_name"));
  account->set_ultimate_name(ultimate ? std::optional<std::string_view>(*ultimate) : std::nullopt);
  return account;
}

Date day_of(const DateValue& v) {
  if (const auto* dt = std::get_if<DateTime>(&v)) return dt->date;
  return std::get<Date>(v);
}

bool has_value(const DateValue& v) { return !std::holds_alternative<std::monostate>(v); }

// Account::set_mandate builds its mandate from the partial record.
std::shared_ptr<Mandate> partial_mandate(const std::string& mref, const std::string& signed_iso, bool recurrent) {
  return Mandate::from_record(MandateInfo{{"mref", mref}, {"signed", signed_iso}, {"recurrent", recurrent}});
}

// The comma expression turns the registration into a bool initializer, so the factory is
// registered while this file's statics are initialized.
const bool factory_registered = (set_mandate_factory(&partial_mandate), true);

}  // namespace

// 0, false, "", [] and {} are unset; "0" and [0] are set.
bool Mandate::is_set(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object())
    return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
  return true;
}

std::shared_ptr<Mandate> Mandate::from_path(const std::string& path) {
  std::string abs = absolute_path(path);
  struct stat st;
  // stat follows symbolic links; a missing path or a directory both raise this error.
  if (stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ValueError("path does not exist");
  MandateInfo record = get_sepa_info(abs);
  if (record.empty()) throw RuntimeError("PDF is not a SEPA mandate");
  // The constructor is private, so make_shared cannot reach it. read runs only after a shared_ptr
  // owns the object, because weak_from_this in read needs that owner.
  std::shared_ptr<Mandate> m(new Mandate());
  m->read(record);
  // The path is set only after read succeeds, so a failed read leaves no half-built mandate
  // behind.
  m->pdf_path_ = abs;
  return m;
}

std::shared_ptr<Mandate> Mandate::from_record(const MandateInfo& record) {
  std::shared_ptr<Mandate> m(new Mandate());
  m->read(record);
  return m;
}

void Mandate::read(const MandateInfo& r) {
  // The reference is required but kept as raw JSON, of any type.
  mref_ = member(r, "mref");
  signed_ = date_of(member(r, "signed"));
  recurrent_ = optional_member(r, "recurrent");
  b2b_ = optional_member(r, "b2b");
  cid_ = optional_member(r, "cid");
  created_ = date_of(optional_member(r, "created"));
  modified_ = date_of(optional_member(r, "modified"));
  executed_ = date_of(optional_member(r, "executed"));
  closed_ = optional_member(r, "closed");
  if (Value d = optional_member(r, "debtor"); is_set(d)) {
    debtor_ = party(d);
    debtor_->bind_mandate(weak_from_this());
  }
  if (Value c = optional_member(r, "creditor"); is_set(c)) {
    creditor_ = party(c);
    // The creditor receives the cid only when it is text; no check is applied to it.
    creditor_->set_cid_unchecked(cid_.is_string() ? std::optional(cid_.get<std::string>()) : std::nullopt);
  }
}

// Shares the Mandate's ownership: the debtor's weak link back stays valid
// as long as the caller holds the account.
std::shared_ptr<Account> Mandate::debtor() const {
  // The aliasing constructor shares the Mandate's control block, so holding the account keeps the
  // whole Mandate, and the debtor's weak link, alive.
  return debtor_ ? std::shared_ptr<Account>(shared_from_this(), debtor_.get()) : nullptr;
}

std::shared_ptr<Account> Mandate::creditor() const {
  return creditor_ ? std::shared_ptr<Account>(shared_from_this(), creditor_.get()) : nullptr;
}

bool Mandate::is_valid(const Date& today) const {
  if (!pdf_path_) return true;
  if (!has_value(signed_) || is_set(closed_)) return false;
  // A one-off mandate that has already been executed is spent.
  if (!is_set(recurrent_) && has_value(executed_)) return false;
  // The latest execution, if any, counts instead of the signature, and a DateTime is reduced to
  // its date.
  Date since = day_of(has_value(executed_) ? executed_ : signed_);
  // 1080 days since that date still passes, while 1081 days fails.
  return calendar::days_between(since, today) <= 1080;
}

bool Mandate::is_valid() const { return is_valid(clock::today()); }

}  // namespace kestrum::sepa
