#include "sepa/camt/details.hpp"

#include <array>
#include <utility>

#include "core/log.hpp"
#include "sepa/camt/paths.hpp"
#include "sepa/camt/text.hpp"

namespace kestrum::sepa {

namespace {

using namespace camt_path;

// The elements one role names.
struct Role {
  const char *party, *account, *agent, *ultimate;
};
constexpr Role kCreditor{"Cdtr", "CdtrAcct", "CdtrAgt", "UltmtCdtr"};
constexpr Role kDebtor{"Dbtr", "DbtrAcct", "DbtrAgt", "UltmtDbtr"};

std::vector<std::string> lines(xml::Element first) {
  std::vector<std::string> out;
  if (!first) return out;
  for (xml::Element e : first.same_tag_siblings()) out.push_back(e.text_or_empty());
  return out;
}

void read_parties(Transaction& t, xml::Element tx, bool debit) {
  bool swap = t.reversal.value_or(false) || static_cast<bool>(tx.child("RtrInf"));
  const Role& remote = debit != swap ? kCreditor : kDebtor;
  const Role& local = debit != swap ? kDebtor : kCreditor;
  xml::Element parties = tx.child("RltdPties");
  xml::Element party = parties.child(remote.party);
  xml::Element account = parties.child(remote.account).child("Id");
  t.bic = text(tx, {"RltdAgts", remote.agent, "FinInstnId", "BIC"});
  t.iban = either(text(account, {"IBAN"}), text(account, {"Othr", "Id"}));
  t.name = text(party, {"Nm"});
  t.country = text(party, {"PstlAdr", "Ctry"});
  t.address.clear();
  for (xml::Element line : party.child("PstlAdr").children("AdrLine"))
    t.address.push_back(line.text_or_empty());
  t.ultimate_name = text(parties, {remote.ultimate, "Nm"});
  t.originator_id = text(party, {"Id", "PrvtId", "Othr", "Id"});
  t.local_ultimate_name = text(parties, {local.ultimate, "Nm"});
}

// Structured reference first, then the additional lines of the first Strd,
// then the unstructured lines; each stripped. A line element without text
// gives an empty line, so no line is silently dropped or shifted.
std::vector<std::string> purpose_lines(xml::Element tx) {
  std::vector<std::string> out;
  xml::Element info = tx.child("RmtInf");
  xml::Element structured = info.child("Strd");
  if (OptText ref = text(structured, {"CdtrRefInf", "Ref"}); non_empty(ref)) out.push_back(strip(*ref));
  for (const std::string& line : lines(structured.child("AddtlRmtInf"))) out.push_back(strip(line));
  for (const std::string& line : lines(info.child("Ustrd"))) out.push_back(strip(line));
  return out;
}

void read_return_info(Transaction& t, xml::Element tx) {
  xml::Element rtr = tx.child("RtrInf");
  OptText code = either(text(rtr, {"Rsn", "Cd"}), text(rtr, {"Rsn", "Prtry"}));
  OptText reason = text(rtr, {"AddtlInf"});
  if (non_empty(code) || non_empty(reason)) t.return_info = TextPair{code, reason};
}

TransactionPtr read_detail(const DetailSource& src, xml::Element tx) {
  auto t = std::make_shared<Transaction>(src.base);
  read_parties(*t, tx, src.sign == -1);

  xml::Element amt = at(tx, {"AmtDtls", "TxAmt", "Amt"});
  if (OptText value = amt.text(); non_empty(value))
    t->amount = src.amounts.make(value, amt.attr("Ccy")).times(src.sign);

  xml::Element refs = tx.child("Refs");
  t->bank_reference = either(text(refs, {"AcctSvcrRef"}), src.base.bank_reference);
  OptText own_info = text(tx, {"AddtlTxInf"});
  t->info = either(own_info, src.base.info);
  t->eref = text(refs, {"EndToEndId"});
  t->mref = text(refs, {"MndtId"});
  t->msgid = either(text(refs, {"MsgId"}), src.base.msgid);
  t->kref = either(text(refs, {"PmtInfId"}), src.base.kref);
  t->id = text(refs, {"InstrId"});
  t->cheque = text(refs, {"ChqNb"});
  t->purpose_code = either(text(tx, {"Purp", "Cd"}), text(tx, {"Purp", "Prtry"}));
  t->purpose = purpose_lines(tx);

  xml::Element proprietary = at(tx, {"BkTxCd", "Prtry"});
  OptText code = proprietary.child("Cd").text();
  if (non_empty(code)) {
    t->classification = *code;
  } else if (auto* entry_code = std::get_if<std::string>(&src.base.classification)) {
    code = *entry_code;
  }
  if (non_empty(code)) {
    OptText issuer = proprietary.child("Issr").text();
    if (issuer == "ZKA" || issuer == "DK") apply_issuer_rule(*t, *code, *issuer, non_empty(own_info));
  }
  read_return_info(*t, tx);
  return t;
}

}  // namespace

BatchPass iter_batch(std::shared_ptr<const DetailSource> source) {
  xml::Element first = source->details;
  return [source = std::move(source), next = first]() mutable -> TransactionPtr {
    if (!next) return nullptr;
    xml::Element tx = next;
    // Advance first: a failing detail ends the pass, as an error does.
    next = xml::Element();
    TransactionPtr record = read_detail(*source, tx);
    next = next_same_tag(tx);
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
  if (all_digits(parts[0]) && all_letters(parts[1])) std::swap(parts[0], parts[1]);
  if (parts.size() == 5) {
    if (!has_own_info) t.info = parts[4];
    parts.pop_back();
  }
  bool valid = parts.size() == 4 && code_points(parts[0]) == 4 && all_letters(parts[0]) &&
               all_digits(parts[1]) && (parts[3].empty() || all_digits(parts[3]));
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
