#include "sepa/camt/details.hpp"

#include <array>
#include <utility>

#include "core/log.hpp"
#include "core/pytext.hpp"
#include "sepa/camt/paths.hpp"

namespace kestrum::sepa {

namespace {

using namespace camt_path;

// The children of a TxDtls that its record reads.
// `own_amount` and `indicator` (Amt and CdtDbtInd of the detail itself)
// exist from version .04 on.
struct DetailParts {
  Node return_info, parties, agents, amount, refs, info, purpose, remittance, code, own_amount, indicator;
};
constexpr Part<DetailParts> kDetailParts[] = {
    {"RtrInf", &DetailParts::return_info}, {"RltdPties", &DetailParts::parties},   {"RltdAgts", &DetailParts::agents},
    {"AmtDtls", &DetailParts::amount},     {"Refs", &DetailParts::refs},           {"AddtlTxInf", &DetailParts::info},
    {"Purp", &DetailParts::purpose},       {"RmtInf", &DetailParts::remittance},   {"BkTxCd", &DetailParts::code},
    {"Amt", &DetailParts::own_amount},     {"CdtDbtInd", &DetailParts::indicator},
};

struct PartyParts {
  Node creditor, creditor_account, ultimate_creditor, debtor, debtor_account, ultimate_debtor;
};
constexpr Part<PartyParts> kPartyParts[] = {
    {"Cdtr", &PartyParts::creditor},
    {"CdtrAcct", &PartyParts::creditor_account},
    {"UltmtCdtr", &PartyParts::ultimate_creditor},
    {"Dbtr", &PartyParts::debtor},
    {"DbtrAcct", &PartyParts::debtor_account},
    {"UltmtDbtr", &PartyParts::ultimate_debtor},
};

struct RefParts {
  Node bank, end_to_end, mandate, message, payment, instruction, cheque;
};
constexpr Part<RefParts> kRefParts[] = {
    {"AcctSvcrRef", &RefParts::bank}, {"EndToEndId", &RefParts::end_to_end}, {"MndtId", &RefParts::mandate},
    {"MsgId", &RefParts::message},    {"PmtInfId", &RefParts::payment},      {"InstrId", &RefParts::instruction},
    {"ChqNb", &RefParts::cheque},
};

// The elements one role names.
struct Role {
  Node PartyParts::*party;
  Node PartyParts::*account;
  const char* agent;
  Node PartyParts::*ultimate;
};
constexpr Role kCreditor{&PartyParts::creditor, &PartyParts::creditor_account, "CdtrAgt",
                         &PartyParts::ultimate_creditor};
constexpr Role kDebtor{&PartyParts::debtor, &PartyParts::debtor_account, "DbtrAgt", &PartyParts::ultimate_debtor};

// The texts of `first` and its siblings of the same tag, from `out` on,
// each stripped; a line element without text gives an empty line.
void stripped_lines(Transaction& t, Node first, std::span<Text> out) {
  for (Node e = first; e && !out.empty(); e = next_same_tag(e), out = out.subspan(1))
    out.front() = t.keep(pytext::strip(e.text().value_or("")));
}

// From version .08 on a party is a choice whose party form sits in Pty.
Node party_of(Node role) {
  Node party = role.child("Pty");
  return party ? party : role;
}

// From version .04 on the BIC is BICFI.
Text bic_of(Transaction& t, Node institution) {
  return either(kept_text(t, institution, {"BIC"}), kept_text(t, institution, {"BICFI"}));
}

void read_parties(Transaction& t, const DetailParts& tx, bool debit) {
  bool swap = t.reversal.value_or(false) || static_cast<bool>(tx.return_info);
  const Role& remote = debit != swap ? kCreditor : kDebtor;
  const Role& local = debit != swap ? kDebtor : kCreditor;
  const PartyParts parties = read_parts(tx.parties, kPartyParts);
  Node party = party_of(parties.*remote.party);
  Node account = (parties.*remote.account).child("Id");
  t.bic = bic_of(t, at(tx.agents, {remote.agent, "FinInstnId"}));
  t.iban = either(kept_text(t, account, {"IBAN"}), kept_text(t, account, {"Othr", "Id"}));
  t.name = kept_text(t, party, {"Nm"});
  Node address = party.child("PstlAdr");
  t.country = kept_text(t, address, {"Ctry"});
  Node first_line = address.child("AdrLine");
  std::span<Text> lines = t.lines(first_line.count());
  for (std::size_t i = 0; i < lines.size(); ++i, first_line = next_same_tag(first_line))
    lines[i] = kept_text(t, first_line);
  t.address = lines;
  t.ultimate_name = kept_text(t, party_of(parties.*remote.ultimate), {"Nm"});
  t.originator_id = kept_text(t, party, {"Id", "PrvtId", "Othr", "Id"});
  t.local_ultimate_name = kept_text(t, party_of(parties.*local.ultimate), {"Nm"});
}

// The detail's own amount of versions .04 on, signed by the detail's own
// indicator, else by its entry's.
std::optional<Amount> own_amount(const DetailParts& tx, int sign, const AmountRule& amounts) {
  OptView value = tx.own_amount.text();
  if (!non_empty(value)) return std::nullopt;
  OptView indicator = tx.indicator.text();
  if (indicator == "DBIT")
    sign = -1;
  else if (indicator == "CRDT")
    sign = 1;
  return amounts.make(value, tx.own_amount.attr("Ccy"), sign);
}

// Structured reference first, then the additional lines of the first Strd,
// then the unstructured lines; each stripped. A line element without text
// gives an empty line, so no line is silently dropped or shifted.
TextList purpose_lines(Transaction& t, Node info) {
  Node structured = info.child("Strd");
  OptView ref = text(structured, {"CdtrRefInf", "Ref"});
  Node additional = structured.child("AddtlRmtInf");
  Node unstructured = info.child("Ustrd");
  const std::size_t first = ref && !ref->empty() ? 1 : 0, more = additional.count();
  std::span<Text> out = t.lines(first + more + unstructured.count());
  if (first) out[0] = t.keep(pytext::strip(*ref));
  stripped_lines(t, additional, out.subspan(first));
  stripped_lines(t, unstructured, out.subspan(first + more));
  return out;
}

void read_return_info(Transaction& t, Node rtr) {
  Text code = either(kept_text(t, rtr, {"Rsn", "Cd"}), kept_text(t, rtr, {"Rsn", "Prtry"}));
  Text reason = kept_text(t, rtr, {"AddtlInf"});
  if (non_empty(code) || non_empty(reason)) t.return_info = TextPair{code, reason};
}

TransactionPtr detail_record(const DetailSource& src, Node tx) {
  TransactionPtr t = new_record(*src.base);
  read_detail(*t, tx, src.sign, src.amounts, true);
  return t;
}

}  // namespace

// Each field that the detail may leave to its entry is read from `t` before
// it is written, so `t` holding the entry's fields serves as their source.
void read_detail(Transaction& t, Node element, int sign, const AmountRule& amounts, bool of_batch) {
  const DetailParts tx = read_parts(element, kDetailParts);
  read_parties(t, tx, sign == -1);

  Node amt = at(tx.amount, {"TxAmt", "Amt"});
  if (OptView value = amt.text(); non_empty(value)) {
    t.amount = amounts.make(value, amt.attr("Ccy"), sign);
  } else if (of_batch) {
    if (std::optional<Amount> own = own_amount(tx, sign, amounts)) t.amount = std::move(*own);
  }

  const RefParts refs = read_parts(tx.refs, kRefParts);
  t.bank_reference = either(kept_text(t, refs.bank), t.bank_reference);
  Text own_info = kept_text(t, tx.info);
  t.info = either(own_info, t.info);
  t.eref = kept_text(t, refs.end_to_end);
  t.mref = kept_text(t, refs.mandate);
  t.msgid = either(kept_text(t, refs.message), t.msgid);
  t.kref = either(kept_text(t, refs.payment), t.kref);
  t.id = kept_text(t, refs.instruction);
  t.cheque = kept_text(t, refs.cheque);
  t.purpose_code = either(kept_text(t, tx.purpose, {"Cd"}), kept_text(t, tx.purpose, {"Prtry"}));
  t.purpose = purpose_lines(t, tx.remittance);

  Node proprietary = tx.code.child("Prtry");
  Text code = kept_text(t, proprietary.child("Cd"));
  if (non_empty(code)) {
    t.classification = code;
  } else if (auto* entry_code = std::get_if<Text>(&t.classification)) {
    code = *entry_code;
  }
  if (non_empty(code)) {
    OptView issuer = proprietary.child("Issr").text();
    if (issuer == "ZKA" || issuer == "DK")
      apply_issuer_rule(t, std::string(*code), std::string(*issuer), non_empty(own_info));
  }
  read_return_info(t, tx.return_info);
}

BatchPass iter_batch(std::shared_ptr<const DetailSource> source) {
  Node first = source->details;
  return [source = std::move(source), next = first]() mutable -> TransactionPtr {
    if (!next) return nullptr;
    Node tx = next;
    // Advance first: a failing detail ends the pass, as an error does.
    next = Node();
    TransactionPtr record = detail_record(*source, tx);
    next = next_same_tag(tx);
    next.prefetch();  // loaded while the caller takes this record
    return record;
  };
}

namespace {

// The reader and its source in one allocation. A pass holds the source
// itself, so it goes on when the batch record is gone.
struct DeferredReader : std::enable_shared_from_this<DeferredReader> {
  explicit DeferredReader(DetailSource s) : source(std::move(s)) {}
  DetailSource source;
  BatchIterator reader;
};

}  // namespace

std::shared_ptr<const BatchIterator> deferred_reader(DetailSource source, size_t count) {
  auto made = std::make_shared<DeferredReader>(std::move(source));
  made->reader.count = count;
  // start() runs only through the reader, which keeps `self` alive.
  made->reader.start = [self = made.get()] {
    return iter_batch(std::shared_ptr<const DetailSource>(self->shared_from_this(), &self->source));
  };
  const BatchIterator* reader = &made->reader;
  return std::shared_ptr<const BatchIterator>(std::move(made), reader);
}

void apply_issuer_rule(Transaction& t, const std::string& classification, const std::string& issuer,
                       bool has_own_info) {
  std::vector<std::string> parts;
  for (size_t begin = 0;;) {
    size_t plus = classification.find('+', begin);
    parts.push_back(classification.substr(begin, plus - begin));
    if (plus == std::string::npos) break;
    begin = plus + 1;
  }
  while (parts.size() < 4) parts.emplace_back();
  if (pytext::all_digits(parts[0]) && pytext::all_alpha(parts[1])) std::swap(parts[0], parts[1]);
  if (parts.size() == 5) {
    if (!has_own_info) t.info = t.keep(parts[4]);
    parts.pop_back();
  }
  bool valid = parts.size() == 4 && pytext::char_count(parts[0]) == 4 && pytext::all_alpha(parts[0]) &&
               pytext::all_digits(parts[1]) && (parts[3].empty() || pytext::all_digits(parts[3]));
  if (!valid) {
    t.classification = t.keep(classification);
    log::warning("kestrum.sepa", "non-standard %s classification: %s", {issuer, classification});
    return;
  }
  std::array<Text, 4> tuple;
  for (size_t i = 0; i < 4; ++i)
    if (!parts[i].empty()) tuple[i] = t.keep(parts[i]);
  t.classification = tuple;
}

}  // namespace kestrum::sepa
