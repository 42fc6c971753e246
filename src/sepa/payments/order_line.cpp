// The one way an order line enters a payment document: the checks first, up
// to those that ask outside the document (check_line), then, under the lock
// of shared objects, the due date, the duplicate check and the record stored
// in the block of its modality and due date (add_checked).
#include <utility>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/pytext.hpp"
#include "iban/checks.hpp"
#include "sepa/model/calendar.hpp"
#include "sepa/model/checks.hpp"
#include "sepa/model/code_tables.hpp"
#include "sepa/model/mandate.hpp"
#include "sepa/payments/direct_debit.hpp"
#include "sepa/payments/document.hpp"

namespace kestrum::sepa {
namespace {

// Both limits count characters with pytext::char_count, not bytes; kMaxReference also bounds the
// eref.
constexpr std::size_t kMaxPurpose = 140;
constexpr std::size_t kMaxReference = 35;

struct Purpose {
  std::string reference;  // structured reference, "" for none
  std::string text;
};

// A double amount is built in the document currency with line.amount_places decimals, so only an
// Amount passed in can fail the currency check; zero or a negative amount fails the 0.01 floor.
Amount line_amount(const OrderLine& line, const std::string& currency) {
  Amount amount = std::holds_alternative<Amount>(line.amount)
                      ? std::get<Amount>(line.amount)
                      : Amount(std::get<double>(line.amount), currency, line.amount_places);
  if (amount.currency() != currency) throw ValueError("currency does not match: " + amount.currency());
  // Infinity passes a plain comparison but is no amount a bank can book.
  if (!amount.is_finite() || amount.compare("0.01") == std::strong_ordering::less)
    throw ValueError("invalid amount '" + amount.format(2) + "'");
  return amount;
}

// A pair must be (structured reference, text). A single string that passes
// check_creditor_reference becomes the reference with empty text; any other string is plain text.
// A list of three items throws.
Purpose line_purpose(const OrderLine& line) {
  std::string_view reference, text;
  if (const auto* pair = std::get_if<std::vector<std::string>>(&line.purpose)) {
    if (pair->size() != 2) throw ValueError("purpose must be of type str or a tuple/list with exactly two items");
    if (!check_structured_reference((*pair)[0]))
      throw ValueError("First item of purpose is not a structured reference");
    reference = (*pair)[0];
    text = (*pair)[1];
  } else {
    text = std::get<std::string>(line.purpose);
    if (check_creditor_reference(text)) {
      reference = text;
      text = {};
    }
  }
  Purpose p;
  // The reference is stripped and upper-cased and the text stripped and SEPA-encoded; the length
  // limits below apply to these results, not to the input.
  if (!reference.empty()) p.reference = pytext::upper(pytext::strip(reference));
  p.text = encode_sepa(pytext::strip(text));
  if (pytext::char_count(p.text) > kMaxPurpose) throw ValueError("max length of purpose exceeded");
  if (pytext::char_count(p.reference) > kMaxReference) throw ValueError("max length of structured reference exceeded");
  return p;
}

void check_eref(const std::optional<std::string>& eref) {
  // An unset or empty eref is accepted; a set one must be at most 35 characters and left unchanged
  // by encode_sepa(..., true).
  if (!eref || eref->empty()) return;
  if (pytext::char_count(*eref) > kMaxReference) throw ValueError("max length of eref exceeded");
  if (encode_sepa(*eref, true) != *eref) throw ValueError("eref contains invalid characters");
}

// A BIC counts only when it is set and not empty.
bool has_bic(const Account& account) { return account.bic() && !account.bic()->empty(); }

// What the schema of the document's scheme cannot hold is refused here, so
// that no file of that scheme is refused by the bank.
void check_scheme_form(const SchemeForm& form, const std::string& scheme, const std::string& currency,
                       const Amount& amount, const Account& local, const Account& remote, const Mandate* mandate) {
  auto named = [&] { return "pain scheme '" + scheme + "'"; };
  if (form.euro_only) {
    if (currency != "EUR") throw ValueError("currency '" + currency + "' not supported by " + named());
    if (amount.compare("999999999.99") == std::strong_ordering::greater)
      throw ValueError("amount '" + amount.format(2) + "' exceeds the maximum of " + named());
  }
  if (form.local_agent == AgentForm::BicRequired && !has_bic(local))
    throw ValueError(named() + " requires a BIC of the local account");
  if (form.remote_agent == AgentForm::BicRequired && !has_bic(remote))
    throw ValueError(named() + " requires a BIC of the account");
  // mandate is null for credit transfers (check_line passes none), so the blank check applies to
  // direct debits only.
  if (!form.mref_blanks && mandate && mandate_reference(*mandate).find(' ') != std::string::npos)
    throw ValueError(named() + " does not allow blanks in mref");
}

// The clearing-directory service a document type asks for.
std::string scl_service(const std::string& type) {
  // Any other type is passed on as the service name unchanged.
  if (type == "NORM" || type == "HIGH") return "SCT";
  if (type == "CORE") return "SDD";
  return type;
}

// An unset value, an integer or an empty string is resolved by get_due_date with the integer as
// lead (0 when there is none) and the cutoff; for example an int 3 asks for lead 3. A non-empty
// string is parsed as ISO 8601, and a Date or DateTime is taken directly, a DateTime giving its
// date. When get_due_date gives nothing, or the parse gives neither kind, the TypeError at the end
// is thrown.
Date due_date(const DueDate& value, long long cutoff) {
  const auto* text = std::get_if<std::string>(&value);
  if (std::holds_alternative<std::monostate>(value) || std::holds_alternative<long long>(value) ||
      (text && text->empty())) {
    const long long* lead = std::get_if<long long>(&value);
    std::optional<Date> due = get_due_date(static_cast<double>(lead ? *lead : 0), static_cast<double>(cutoff));
    if (due) return *due;
  } else {
    DateValue given;
    if (text)
      given = parse_iso8601(*text);
    else if (const auto* d = std::get_if<Date>(&value))
      given = *d;
    else
      given = std::get<DateTime>(value);
    if (const auto* d = std::get_if<Date>(&given)) return *d;
    if (const auto* dt = std::get_if<DateTime>(&given)) return dt->date;
  }
  throw TypeError("'due_date' must be of type date, datetime, str or int");
}

std::string compact_date(const Date& d) {
  char buf[16];
  // Eight digits, year, month and day zero-padded, used in the block's kref.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
  return buf;
}

}  // namespace

// Const and free of shared state: it only reads document settings and the line, and returns
// everything add_checked needs so that no check is repeated under the lock. The account is tested
// first because everything after dereferences it.
PaymentDocument::CheckedLine PaymentDocument::check_line(const OrderLine& line, const std::string& modality) const {
  if (!line.account) throw TypeError("account must be of type 'Account'");
  const Account& account = *line.account;
  Amount amount = line_amount(line, currency_);
  Purpose purpose = line_purpose(line);
  check_eref(line.eref);
  if (line.ext_purpose && !line.ext_purpose->empty() && !is_external_purpose_code(*line.ext_purpose))
    throw ValueError("unknown purpose code '" + *line.ext_purpose + "'");
  // Credit transfers carry no mandate, so check_scheme_form skips the mref test for them.
  std::shared_ptr<Mandate> mandate = is_credit_transfer() ? nullptr : account.mandate();
  check_scheme_form(*form_, pain_scheme_, currency_, amount, *account_, account, mandate.get());
  // With SCL checking on, the remote BIC must be listed for the service of the document type; a
  // line without a BIC only logs a warning and goes through.
  if (scl_check()) {
    const std::optional<std::string>& bic = account.bic();
    if (bic && !bic->empty()) {
      if (!iban::routing_allows(*bic, scl_service(type_)))
        throw ValueError("payment order type not supported by BIC \"" + *bic + "\"");
    } else {
      log::warning("kestrum.sepa", "could not check against SCL because of missing BIC");
    }
  }
  // The due date stays unresolved here; add_checked resolves it, reusing the cached date of a
  // repeated text.
  return {line.account,
          std::move(mandate),
          modality,
          std::move(amount),
          std::move(purpose.reference),
          std::move(purpose.text),
          line.eref,
          line.ext_purpose,
          line.due_date};
}

TransactionPtr PaymentDocument::add_line(const OrderLine& line, const std::string& modality) {
  return add_checked(check_line(line, modality));
}

// Resolves the due date, derives the transaction id, refuses duplicates, fills the record and
// finds or makes its block. The id enters txids_ and the record enters its block only after
// t.check() has passed.
TransactionPtr PaymentDocument::add_checked(CheckedLine line) {
  const Account& account = *line.account;
  const std::string& modality = line.modality;
  const Amount& amount = line.amount;
  const std::shared_ptr<Mandate>& mandate = line.mandate;
  const auto* due_text = std::get_if<std::string>(&line.due_date);
  // due_text_ caches the last non-empty due-date text with its date, so a run of lines with the
  // same text resolves it once.
  const bool known_text = due_text && !due_text->empty() && *due_text == due_text_;
  const Date due = known_text ? due_of_text_ : due_date(line.due_date, cutoff_);
  // The cache changes only for a new non-empty text; integer or date values leave it alone.
  if (due_text && !known_text && !due_text->empty()) {
    due_text_ = *due_text;
    due_of_text_ = due;
  }

  const bool has_eref = line.eref && !line.eref->empty();
  // The id hashes the IBAN, the eref or "NOTPROVIDED", the amount at two places, the purpose and
  // the reference: two lines equal in all of these get the same id and the second is refused.
  // parse throws std::invalid_argument if uid gives anything but 32 hex digits.
  const std::string txid_text = uid(uuid_, {account.iban(), has_eref ? std::string_view(*line.eref) : "NOTPROVIDED",
                                            amount.format(2), line.purpose, line.reference});
  const IdSet::Id txid = IdSet::parse(txid_text);
  if (txids_.contains(txid)) throw ValueError("duplicate transaction");
  // The block is looked up now but made further down only when missing.
  auto block = by_modality_and_date_.find({modality, due});

  TransactionPtr record = records_->make();
  Transaction& t = *record;
  t.id = t.keep(txid_text);
  t.account = line.account;
  t.iban = t.keep(account.iban());
  t.bic = t.keep(account.bic());
  t.name = t.keep(account.name());
  t.country = t.keep(account.country());
  t.ultimate_name = t.keep(account.ultimate_name());
  if (is_credit_transfer()) {
    // Credit transfers are stored negated, as money leaving the local account; pain.001 later
    // writes absolute values. Direct debits stay positive and carry the mandate reference.
    t.amount = -amount;
  } else {
    t.amount = amount;
    if (mandate) t.mref = t.keep(mandate_reference(*mandate));
  }
  // One purpose line without a reference, two with one, reference first; remittance() reads a list
  // of two as structured.
  std::span<Text> lines = t.lines(line.reference.empty() ? 1 : 2);
  if (!line.reference.empty()) lines.front() = t.keep(line.reference);
  lines.back() = t.keep(line.purpose);
  t.purpose = lines;
  t.date = due;
  t.msgid = shared_message_id_;
  t.eref = t.keep(line.eref);
  t.purpose_code = t.keep(line.ext_purpose);
  // The local ultimate name of the line is that of now; it mostly stays
  // the same for a whole document.
  const std::optional<std::string>& local_ultimate = account_->ultimate_name();
  if (!local_ultimate) {
    t.local_ultimate_name = Text();
  } else {
    // The shared text is replaced only when the name changed, so consecutive lines share one
    // stored copy.
    if (!(shared_local_ultimate_ == *local_ultimate)) shared_local_ultimate_ = t.keep(*local_ultimate);
    t.local_ultimate_name = shared_local_ultimate_;
  }
  t.status = Text::literal("INFO");
  // A new block gets its kref from uid over modality and compact date; blocks_ keeps blocks in
  // order of first use, which is the order they are rendered in.
  if (block == by_modality_and_date_.end()) {
    const std::string kref = uid(uuid_, {modality, compact_date(due)});
    Block made{records_->texts().keep(kref), std::make_shared<TransactionList>(kref, due, modality)};
    block = by_modality_and_date_.emplace(std::make_pair(modality, due), std::move(made)).first;
    blocks_.push_back(block->second.list);
  }
  t.kref = block->second.kref;
  t.check();

  txids_.insert(txid);
  block->second.list->add(record);
  return record;
}

}  // namespace kestrum::sepa
