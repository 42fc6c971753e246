/*
 * Builds and checks Account objects and links them to their mandates. create() reduces the name
 * and address fields to the SEPA character set, turns the iban argument into an IBAN (and maybe a
 * BIC), checks it, and for an IBAN starting with "DE" and no BIC asks the bank-data library for
 * one. from_fields() stores fields with no check at all. A mandate comes either from
 * set_mandate(), which builds it through the registered factory and owns it, or from
 * bind_mandate(), which keeps a weak link and from then on blocks set_mandate().
 */
#include "sepa/model/account.hpp"

#include "core/calendar.hpp"
#include "core/dates.hpp"
#include "core/pytext.hpp"
#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "sepa/model/checks.hpp"
#include "sepa/model/clock.hpp"
#include "sepa/model/text.hpp"

namespace kestrum::sepa {

namespace {

// Filled by set_mandate_factory(); while it is null, set_mandate() throws RuntimeError once all
// its other checks have passed.
MandateFactory mandate_factory = nullptr;

// Compared with the byte size of the encoded name, while kMaxMref is compared with the character
// count of the raw reference.
constexpr size_t kMaxName = 70;
constexpr size_t kMaxMref = 35;

// Empty text is not all digits, so a pair with an empty first element is read as (IBAN, BIC), not
// as an account number.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The SEPA form of an optional address field: given and not empty is
// encoded, anything else is kept as it is (None or "").
std::optional<std::string> encoded(const std::optional<std::string>& v) {
  // Returning v as it is keeps a missing field apart from an empty one in the stored fields.
  if (!v || v->empty()) return v;
  return encode_sepa(*v);
}

}  // namespace

void set_mandate_factory(MandateFactory factory) { mandate_factory = factory; }

std::shared_ptr<Account> Account::create(const IbanArg& iban_arg, std::string_view name,
                                         std::optional<std::string> country, std::optional<std::string> city,
                                         std::optional<std::string> postcode, std::optional<std::string> street) {
  std::string sepa_name = encode_sepa(name);
  // Both checks see the name after encode_sepa, so the length limit applies to the encoded text.
  if (sepa_name.empty()) throw ValueError("missing name");
  if (sepa_name.size() > kMaxName) throw ValueError("max length of name exceeded");
  // An empty country is treated like none and skips the two-character check.
  if (country && !country->empty() && pytext::char_count(*country) != 2) throw ValueError("invalid country code");

  std::string iban_text;
  std::optional<std::string> bic;
  if (const auto* pair = std::get_if<IbanPair>(&iban_arg)) {
    if (all_digits(pair->first)) {
      // The pair holds (account, bank code), but create_iban takes them the other way round; only
      // the IBAN, the first element of its result, is kept.
      iban_text = iban::create_iban(pair->second, pair->first).first;  // (bank code, account)
    } else {
      iban_text = pair->first;
      bic = pair->second;
    }
  } else {
    iban_text = std::get<std::string>(iban_arg);
  }
  // A missing BIC or country is passed as empty text.
  if (!iban::check_iban(iban_text, bic.value_or(""), country.value_or(""))) throw ValueError("invalid iban or bic");
  // Only an IBAN that already reads "DE" gets its BIC looked up; without
  // the library the BIC stays as given.
  if ((!bic || bic->empty()) && iban_text.starts_with("DE")) {
    // The second callable is the fallback: the BIC as it was before, so none or empty.
    bic = iban::ask_bank_data(
        [&](iban::BankData& library) -> std::optional<std::string> {
          return library.get_bic(iban::get_bic_query(iban_text));
        },
        [&] { return bic; });
  }

  // Not make_shared, because the constructor is private.
  auto account = std::shared_ptr<Account>(new Account());
  account->f_.iban = std::move(iban_text);
  account->f_.bic = std::move(bic);
  account->f_.name = std::move(sepa_name);
  // The country is stored as given; only city, postcode and street are encoded, and each keeps
  // none or empty as it was.
  account->f_.country = std::move(country);
  account->f_.city = encoded(city);
  account->f_.postcode = encoded(postcode);
  account->f_.street = encoded(street);
  return account;
}

std::shared_ptr<Account> Account::from_fields(Fields fields) {
  auto account = std::shared_ptr<Account>(new Account());
  account->f_ = std::move(fields);
  return account;
}

std::shared_ptr<Mandate> Account::mandate() const {
  // Once bound, an expired mandate gives null; it never falls back to own_mandate_, which
  // bind_mandate has cleared.
  if (bound_) return bound_mandate_.lock();
  return own_mandate_;
}

// nullopt clears the field; an empty text is not refused and is stored as an empty ultimate name.
void Account::set_ultimate_name(std::optional<std::string_view> name) {
  if (!name) {
    f_.ultimate_name.reset();
    return;
  }
  std::string sepa_name = encode_sepa(*name);
  if (sepa_name.size() > kMaxName) throw ValueError("max length of name exceeded");
  f_.ultimate_name = std::move(sepa_name);
}

void Account::set_creditor_id(std::optional<std::string_view> cid) {
  if (!cid) {
    f_.cid.reset();
    return;
  }
  // Through these setters an account holds a creditor id or a mandate, never both: set_mandate
  // refuses the reverse order.
  if (has_mandate()) throw RuntimeError("cannot set creditor-id for debtor account");
  // Upper-cased before both the check and the store; the account's country, when there is one,
  // goes into the check.
  std::string upper = pytext::upper(*cid);
  std::optional<std::string_view> country;
  if (f_.country) country = *f_.country;
  if (!check_creditor_id(upper, country)) throw ValueError("invalid creditor id '" + upper + "'");
  f_.cid = std::move(upper);
}

std::shared_ptr<Mandate> Account::set_mandate(std::string_view mref, const Signed& signed_arg, bool recurrent) {
  if (f_.cid) throw RuntimeError("cannot set mandate for creditor account");
  if (bound_) throw RuntimeError("current mandate cannot be replaced");
  // The length is counted in characters of the raw text before the character check, which needs
  // the reference to come back from encode_sepa unchanged.
  if (pytext::char_count(mref) > kMaxMref) throw ValueError("max length of mref exceeded");
  if (mref != encode_sepa(mref)) throw ValueError("mref contains invalid characters");
  Date signed_on;
  if (const auto* text = std::get_if<std::string>(&signed_arg)) {
    DateValue parsed = parse_iso8601(*text);
    if (const auto* dt = std::get_if<DateTime>(&parsed))
      signed_on = dt->date;
    else if (const auto* d = std::get_if<Date>(&parsed))
      signed_on = *d;
    else
      throw ValueError("invalid date of signature");  // no date at all
  } else {
    signed_on = std::get<Date>(signed_arg);
  }
  // A date after today is refused; today itself is accepted.
  if (clock::today() < signed_on) throw ValueError("invalid date of signature");
  if (mandate_factory == nullptr) throw RuntimeError("mandates not available");
  // The factory gets the date as YYYY-MM-DD; an earlier own mandate is dropped and replaced.
  own_mandate_ = mandate_factory(std::string(mref), calendar::iso_format(signed_on), recurrent);
  return own_mandate_;
}

void Account::bind_mandate(std::weak_ptr<Mandate> mandate) {
  bound_mandate_ = std::move(mandate);
  // bound_ stays set even if the weak_ptr is empty or expires later, so set_mandate throws from
  // now on.
  bound_ = true;
  own_mandate_.reset();
}

}  // namespace kestrum::sepa
