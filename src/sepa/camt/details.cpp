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
  xml::Element return_info, parties, agents, amount, refs, info, purpose, remittance, code, own_amount, indicator;
};
constexpr Part<DetailParts> kDetailParts[] = {
    {"RtrInf", &DetailParts::return_info}, {"RltdPties", &DetailParts::parties},   {"RltdAgts", &DetailParts::agents},
    {"AmtDtls", &DetailParts::amount},     {"Refs", &DetailParts::refs},           {"AddtlTxInf", &DetailParts::info},
    {"Purp", &DetailParts::purpose},       {"RmtInf", &DetailParts::remittance},   {"BkTxCd", &DetailParts::code},
    {"Amt", &DetailParts::own_amount},     {"CdtDbtInd", &DetailParts::indicator},
};

struct PartyParts {
  xml::Element creditor, creditor_account, ultimate_creditor, debtor, debtor_account, ultimate_debtor;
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
  xml::Element bank, end_to_end, mandate, message, payment, instruction, cheque;
};
constexpr Part<RefParts> kRefParts[] = {
    {"AcctSvcrRef", &RefParts::bank}, {"EndToEndId", &RefParts::end_to_end}, {"MndtId", &RefParts::mandate},
    {"MsgId", &RefParts::message},    {"PmtInfId", &RefParts::payment},      {"InstrId", &RefParts::instruction},
    {"ChqNb", &RefParts::cheque},
};

// The elements one role names.
struct Role {
  xml::Element PartyParts::*party;
  xml::Element PartyParts::*account;
  const char* agent;
  xml::Element PartyParts::*ultimate;
};
constexpr Role kCreditor{&PartyParts::creditor, &PartyParts::creditor_account, "CdtrAgt",
                         &PartyParts::ultimate_creditor};
constexpr Role kDebtor{&PartyParts::debtor, &PartyParts::debtor_account, "DbtrAgt", &PartyParts::ultimate_debtor};

std::vector<std::string> lines(xml::Element first) {
  std::vector<std::string> out;
  if (!first) return out;
  for (xml::Element e : first.same_tag_siblings()) out.push_back(e.text_or_empty());
  return out;
}

// From version .08 on a party is a choice whose party form sits in Pty.
xml::Element party_of(xml::Element role) {
  xml::Element party = role.child("Pty");
  return party ? party : role;
}

// From version .04 on the BIC is BICFI.
OptText bic_of(xml::Element institution) { return either(text(institution, {"BIC"}), text(institution, {"BICFI"})); }

void read_parties(Transaction& t, const DetailParts& tx, bool debit) {
  bool swap = t.reversal.value_or(false) || static_cast<bool>(tx.return_info);
  const Role& remote = debit != swap ? kCreditor : kDebtor;
  const Role& local = debit != swap ? kDebtor : kCreditor;
  const PartyParts parties = read_parts(tx.parties, kPartyParts);
  xml::Element party = party_of(parties.*remote.party);
  xml::Element account = (parties.*remote.account).child("Id");
  t.bic = bic_of(at(tx.agents, {remote.agent, "FinInstnId"}));
  t.iban = either(text(account, {"IBAN"}), text(account, {"Othr", "Id"}));
  t.name = text(party, {"Nm"});
  xml::Element address = party.child("PstlAdr");
  t.country = text(address, {"Ctry"});
  t.address.clear();
  for (xml::Element line : address.children("AdrLine")) t.address.push_back(line.text());
  t.ultimate_name = text(party_of(parties.*remote.ultimate), {"Nm"});
  t.originator_id = text(party, {"Id", "PrvtId", "Othr", "Id"});
  t.local_ultimate_name = text(party_of(parties.*local.ultimate), {"Nm"});
}

// The detail's own amount of versions .04 on, signed by the detail's own
// indicator, else by its entry's.
std::optional<Amount> own_amount(const DetailParts& tx, int sign, const AmountRule& amounts) {
  OptText value = tx.own_amount.text();
  if (!non_empty(value)) return std::nullopt;
  OptText indicator = tx.indicator.text();
  if (indicator == "DBIT")
    sign = -1;
  else if (indicator == "CRDT")
    sign = 1;
  return amounts.make(value, tx.own_amount.attr("Ccy")).times(sign);
}

// Structured reference first, then the additional lines of the first Strd,
// then the unstructured lines; each stripped. A line element without text
// gives an empty line, so no line is silently dropped or shifted.
std::vector<std::string> purpose_lines(xml::Element info) {
  std::vector<std::string> out;
  xml::Element structured = info.child("Strd");
  if (OptText ref = text(structured, {"CdtrRefInf", "Ref"}); non_empty(ref)) out.emplace_back(pytext::strip(*ref));
  for (const std::string& line : lines(structured.child("AddtlRmtInf"))) out.emplace_back(pytext::strip(line));
  for (const std::string& line : lines(info.child("Ustrd"))) out.emplace_back(pytext::strip(line));
  return out;
}

void read_return_info(Transaction& t, xml::Element rtr) {
  OptText code = either(text(rtr, {"Rsn", "Cd"}), text(rtr, {"Rsn", "Prtry"}));
  OptText reason = text(rtr, {"AddtlInf"});
  if (non_empty(code) || non_empty(reason)) t.return_info = TextPair{code, reason};
}

TransactionPtr detail_record(const DetailSource& src, xml::Element tx) {
  auto t = std::make_shared<Transaction>(src.base);
  read_detail(*t, tx, src.sign, src.amounts, true);
  return t;
}

}  // namespace

// Each field that the detail may leave to its entry is read from `t` before
// it is written, so `t` holding the entry's fields serves as their source.
void read_detail(Transaction& t, xml::Element element, int sign, const AmountRule& amounts, bool of_batch) {
  const DetailParts tx = read_parts(element, kDetailParts);
  read_parties(t, tx, sign == -1);

  xml::Element amt = at(tx.amount, {"TxAmt", "Amt"});
  if (OptText value = amt.text(); non_empty(value)) {
    t.amount = amounts.make(value, amt.attr("Ccy")).times(sign);
  } else if (of_batch) {
    if (std::optional<Amount> own = own_amount(tx, sign, amounts)) t.amount = std::move(*own);
  }

  const RefParts refs = read_parts(tx.refs, kRefParts);
  t.bank_reference = either(refs.bank.text(), std::move(t.bank_reference));
  OptText own_info = tx.info.text();
  t.info = either(own_info, std::move(t.info));
  t.eref = refs.end_to_end.text();
  t.mref = refs.mandate.text();
  t.msgid = either(refs.message.text(), std::move(t.msgid));
  t.kref = either(refs.payment.text(), std::move(t.kref));
  t.id = refs.instruction.text();
  t.cheque = refs.cheque.text();
  t.purpose_code = either(text(tx.purpose, {"Cd"}), text(tx.purpose, {"Prtry"}));
  t.purpose = purpose_lines(tx.remittance);

  xml::Element proprietary = tx.code.child("Prtry");
  OptText code = proprietary.child("Cd").text();
  if (non_empty(code)) {
    t.classification = *code;
  } else if (auto* entry_code = std::get_if<std::string>(&t.classification)) {
    code = *entry_code;
  }
  if (non_empty(code)) {
    OptText issuer = proprietary.child("Issr").text();
    if (issuer == "ZKA" || issuer == "DK") apply_issuer_rule(t, *code, *issuer, non_empty(own_info));
  }
  read_return_info(t, tx.return_info);
}

BatchPass iter_batch(std::shared_ptr<const DetailSource> source) {
  xml::Element first = source->details;
  return [source = std::move(source), next = first]() mutable -> TransactionPtr {
    if (!next) return nullptr;
    xml::Element tx = next;
    // Advance first: a failing detail ends the pass, as an error does.
    next = xml::Element();
    TransactionPtr record = detail_record(*source, tx);
    next = next_same_tag(tx);
    next.prefetch();  // loaded while the caller takes this record
    return record;
  };
}

std::shared_ptr<const BatchIterator> deferred_reader(DetailSource source, size_t count) {
  auto shared = std::make_shared<const DetailSource>(std::move(source));
  auto reader = std::make_shared<BatchIterator>();
  reader->count = count;
  reader->start = [shared] { return iter_batch(shared); };
  return reader;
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
    if (!has_own_info) t.info = parts[4];
    parts.pop_back();
  }
  bool valid = parts.size() == 4 && pytext::char_count(parts[0]) == 4 && pytext::all_alpha(parts[0]) &&
               pytext::all_digits(parts[1]) && (parts[3].empty() || pytext::all_digits(parts[3]));
  if (!valid) {
    t.classification = classification;
    log::warning("kestrum.sepa", "non-standard %s classification: %s", {issuer, classification});
    return;
  }
  std::array<OptText, 4> tuple;
  for (size_t i = 0; i < 4; ++i)
    if (!parts[i].empty()) tuple[i] = parts[i];
  t.classification = tuple;
}

}  // namespace kestrum::sepa
