/*
 * Builds the state shared by both payment documents. The constructor lower-cases or defaults the
 * scheme, checks it against the class's family and looks up its schema variant. It validates the
 * category purpose and currency, then derives the message id from a kernel-random UUID. Country
 * rules key on the first two IBAN characters. The routing check depends on the bank-data library
 * being loaded.
 */
#include "sepa/payments/document.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "core/pytext.hpp"
#include "iban/bank_data.hpp"
#include "sepa/model/code_tables.hpp"
#include "sepa/payments/text_rules.hpp"

namespace kestrum::sepa {
namespace {

// Countries whose initiating party carries an identification.
constexpr std::array<std::pair<std::string_view, char>, 3> kOin{{
    {"IE", 'P'},
    {"GB", 'P'},
    {"ES", 'O'},
}};

// Default currencies of the countries outside the euro.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCurrencies{{
    {"NO", "NOK"},
    {"DK", "DKK"},
    {"LI", "CHF"},
    {"GB", "GBP"},
    {"IS", "ISK"},
    {"BG", "BGN"},
    {"CZ", "CZK"},
    {"PL", "PLN"},
    {"SE", "SEK"},
    {"RO", "RON"},
    {"GI", "GIP"},
    {"CH", "CHF"},
    {"HU", "HUF"},
    {"HR", "HRK"},
}};

// The schemes whose schema differs from the ISO one in what the files use.
const std::array<std::pair<std::string_view, SchemeForm>, 4> kSchemeForms{{
    {"pain.001.002.03", {true, false, AgentForm::BicRequired, AgentForm::BicRequired, true}},
    {"pain.001.003.03", {true, false, AgentForm::NotProvided, AgentForm::LeftOut, true}},
    {"pain.008.002.02", {true, false, AgentForm::BicRequired, AgentForm::BicRequired, false}},
    {"pain.008.003.02", {true, false, AgentForm::NotProvided, AgentForm::NotProvided, false}},
}};
// ISO schemes: any currency, reference text allowed, NOTPROVIDED agents, blanks allowed in mandate
// references.
const SchemeForm kIsoForm{};

const SchemeForm& form_of(std::string_view scheme) {
  for (const auto& [name, form] : kSchemeForms)
    if (name == scheme) return form;
  // Unlisted schemes such as pain.001.001.03 get the ISO form. The reference points to static
  // storage, so form_ may keep it.
  return kIsoForm;
}

// An IBAN shorter than two characters yields what it has, so the table lookups find no match.
std::string_view country_of(std::string_view iban) { return iban.substr(0, std::min<std::size_t>(2, iban.size())); }

// A random (version 4) UUID, from the kernel's source: OpenSSL's generator
// keeps state per thread, which a daemon thread that the interpreter ends
// frees while OpenSSL's exit clean-up may be running.
Uuid random_uuid() {
  Uuid u{};
  // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
  // accumulates until the whole Uuid is filled.
  for (std::size_t got = 0; got < u.size();) {
    const ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw RuntimeError("random source failed");
    got += static_cast<std::size_t>(n);
  }
  // These set the version nibble to 4 and the variant bits to binary 10, as RFC 4122 defines for
  // random UUIDs.
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string hex_upper(const Uuid& u) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  // Each byte gives two upper-case digits, high nibble first: 0x3A becomes "3A".
  for (unsigned char b : u) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// The scheme, lower-cased or defaulted, checked against the family.
std::string checked_scheme(const PainSchemes& schemes, const std::optional<std::string>& given) {
  // "PAIN.008.001.02" becomes "pain.008.001.02". It has prefix "pain.008." and three dots, and its
  // last part "02" must be in versions.
  std::string scheme = given && !given->empty() ? pytext::lower(*given) : std::string(schemes.default_scheme);
  const std::string prefix = "pain." + std::string(schemes.type) + ".";
  if (scheme.rfind(prefix, 0) != 0 || std::count(scheme.begin(), scheme.end(), '.') != 3)
    throw ValueError("invalid pain scheme '" + scheme + "'");
  std::string_view version = std::string_view(scheme).substr(scheme.rfind('.') + 1);
  if (std::find(schemes.versions.begin(), schemes.versions.end(), version) == schemes.versions.end())
    throw ValueError("pain scheme version not supported");
  return scheme;
}

}  // namespace

// This scans the fixed table, and an unlisted country gives 0.
char PaymentDocument::oin(std::string_view iban) {
  for (const auto& [country, kind] : kOin)
    if (country == country_of(iban)) return kind;
  return 0;
}

// An IBAN starting "CH" gives "CHF", and any country not in the table gives "EUR".
std::string_view PaymentDocument::default_currency(std::string_view iban) {
  for (const auto& [country, currency] : kCurrencies)
    if (country == country_of(iban)) return currency;
  return "EUR";
}

PaymentDocument::PaymentDocument(const PainSchemes& schemes, std::shared_ptr<Account> account, long long cutoff,
                                 bool batch, std::optional<std::string> cat_purpose, std::optional<std::string> scheme,
                                 std::optional<std::string> currency, std::string type) {
  // Every check comes before the first member is assigned. Their order decides which error a call
  // with several faults reports.
  if (!account) throw TypeError("account must be of type 'Account'");
  std::string pain_scheme = checked_scheme(schemes, scheme);
  if (cat_purpose && !cat_purpose->empty() && !is_category_purpose_code(*cat_purpose))
    throw ValueError("unknown purpose code '" + *cat_purpose + "'");
  std::string code = currency && !currency->empty() ? *currency : std::string(default_currency(account->iban()));
  // Only ISO 4217 shaped codes: the schemas accept nothing but [A-Z]{3}.
  if (!payments::is_currency_code(code)) throw ValueError("invalid currency '" + code + "'");

  pain_scheme_ = std::move(pain_scheme);
  namespace_ = "urn:iso:std:iso:20022:tech:xsd:" + pain_scheme_;
  form_ = &form_of(pain_scheme_);
  uuid_ = random_uuid();
  message_id_ = hex_upper(uuid_);
  account_ = std::move(account);
  cutoff_ = cutoff;
  batch_ = batch;
  cat_purpose_ = std::move(cat_purpose);
  currency_ = pytext::upper(code);
  type_ = std::move(type);
  // Only German local accounts start with the routing check on, and only when the bank data is
  // loaded at construction.
  scl_check_ = iban::bank_data_loaded() && account_->iban().rfind("DE", 0) == 0;
  records_ = RecordStore::create();
  // The message id is kept once in the store's shared texts, beside the block keys.
  shared_message_id_ = records_->texts().keep(message_id_);
}

PaymentDocument::~PaymentDocument() = default;

bool PaymentDocument::scl_check() const { return scl_check_ && iban::bank_data_loaded(); }

void PaymentDocument::set_scl_check(bool on) {
  // It throws before assigning, so a refused switch-on keeps the old flag; switching off always
  // succeeds.
  if (on && !iban::bank_data_loaded()) throw RuntimeError("kontocheck library not loaded");
  scl_check_ = on;
}

}  // namespace kestrum::sepa
