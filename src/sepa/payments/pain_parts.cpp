/*
 * Writes the XML pieces shared by both initiation messages and computes the totals beforehand,
 * because the control sums stand before the transactions in the file. Every piece writes at the
 * writer's current position; named, coded, remittance and agent with LeftOut write nothing when
 * their value is missing. Amounts are written through format_amount, and IBANs, BICs and country
 * codes through leaf_upper.
 */
#include "sepa/payments/pain_parts.hpp"

#include <algorithm>

#include "core/dates.hpp"
#include "core/pytext.hpp"
#include "sepa/payments/document.hpp"

namespace kestrum::sepa::pain {

using namespace xml::literals;
namespace {

// Address lines are cut to this many characters with char_slice.
constexpr std::size_t kAddressLine = 70;

// The sum of a block's amounts in the document currency.
Amount block_total(const TransactionList& block, const Amount& zero) {
  Amount total = zero;
  for (const TransactionPtr& t : block) {
    exit_gate::checkpoint();  // a fork or the process's exit waits for one line, not the file
    total = total + *t->amount;
  }
  return total;
}

// <tag>text</tag> with the text upper-cased; codes and IBANs mostly are already.
void leaf_upper(xml::Writer& w, xml::Tag tag, std::string_view text) {
  // Text holding no byte of 0x80 or more and no a-z is written as it is ("DE" stays); anything
  // else goes through pytext::upper.
  const bool upper = std::none_of(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z'); });
  if (upper)
    w.leaf(tag, text);
  else
    w.leaf(tag, pytext::upper(text));
}

}  // namespace

std::string format_amount(const Amount& a, bool absolute) {
  // "%.2f" is the same for a value and its negation but for the sign.
  std::string text = a.format(2);
  // Only a leading minus is removed: "-12.50" becomes "12.50".
  if (absolute && text.starts_with('-')) text.erase(0, 1);
  return text;
}

Totals totals(const std::vector<TransactionListPtr>& blocks, const std::string& currency, bool absolute, int places) {
  Totals out;
  // Every sum starts from a zero of `places` decimals in the document currency, so each addition
  // rounds to those places.
  const Amount zero = Amount::exact(round_value(0.0, places), currency, places);
  out.sum = zero;
  out.blocks.reserve(blocks.size());
  for (const TransactionListPtr& block : blocks) {
    Amount total = block_total(*block, zero);
    // Each block total is made absolute before it is added to the grand sum, so the sum is of
    // absolute values.
    if (absolute) total = total.abs();
    // The count over all blocks becomes NbOfTxs in the group header.
    out.count += block->count();
    out.sum = out.sum + total;
    out.blocks.push_back(std::move(total));
  }
  return out;
}

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

void party(xml::Writer& w, xml::Tag tag, const Account& account) {
  w.start(tag);
  // Nm is written even when the account has no name, then empty.
  w.leaf("Nm"_tag, account.name() ? std::string_view(*account.name()) : std::string_view());
  // The address is written only with a country: the street as the first line, then "postcode city"
  // stripped, so a postcode with no city gives "12345 " trimmed to "12345".
  if (is_set(account.country())) {
    w.start("PstlAdr"_tag);
    leaf_upper(w, "Ctry"_tag, *account.country());
    if (is_set(account.street())) w.leaf("AdrLine"_tag, pytext::char_slice(*account.street(), 0, kAddressLine));
    if (is_set(account.postcode()) || is_set(account.city())) {
      std::string line = account.postcode().value_or("") + " " + account.city().value_or("");
      w.leaf("AdrLine"_tag, pytext::char_slice(pytext::strip(line), 0, kAddressLine));
    }
    w.end();
  }
  w.end();
}

void agent(xml::Writer& w, xml::Tag tag, const std::optional<std::string>& bic, AgentForm form) {
  // Without a BIC the agent is left out for LeftOut and written as Othr/Id NOTPROVIDED for any
  // other form.
  if (!is_set(bic) && form == AgentForm::LeftOut) return;
  w.start(tag);
  w.start("FinInstnId"_tag);
  if (is_set(bic)) {
    leaf_upper(w, "BIC"_tag, *bic);
  } else {
    w.start("Othr"_tag);
    w.leaf("Id"_tag, "NOTPROVIDED");
    w.end();
  }
  w.end();
  w.end();
}

void account_id(xml::Writer& w, xml::Tag tag, const std::string& iban) {
  w.start(tag);
  w.start("Id"_tag);
  leaf_upper(w, "IBAN"_tag, iban);
  w.end();
  w.end();
}

void named(xml::Writer& w, xml::Tag tag, std::string_view name) {
  if (name.empty()) return;
  w.start(tag);
  w.leaf("Nm"_tag, name);
  w.end();
}

void coded(xml::Writer& w, xml::Tag tag, std::string_view code) {
  if (code.empty()) return;
  w.start(tag);
  w.leaf("Cd"_tag, code);
  w.end();
}

void remittance(xml::Writer& w, TextList purpose, bool reference_text) {
  // Two lines mean reference and text as add_checked stores them; any other count is read as plain
  // text.
  if (purpose.size() == 2) {
    const std::string_view ref = *purpose[0];
    const std::string_view text = *purpose[1];
    w.start("RmtInf"_tag);
    w.start("Strd"_tag);
    w.start("CdtrRefInf"_tag);
    w.start("Tp"_tag);
    w.start("CdOrPrtry"_tag);
    w.leaf("Cd"_tag, "SCOR");
    w.end();
    // Issr ISO is added only for references starting with "RF".
    if (ref.starts_with("RF")) w.leaf("Issr"_tag, "ISO");
    w.end();
    w.leaf("Ref"_tag, ref);
    w.end();
    // The text beside a reference is dropped when the scheme has no room for it or it is empty.
    if (reference_text && !text.empty()) w.leaf("AddtlRmtInf"_tag, text);
    w.end();
    w.end();
    return;
  }
  // No lines or an empty first line write no RmtInf at all.
  if (purpose.empty() || !purpose[0].non_empty()) return;
  w.start("RmtInf"_tag);
  w.leaf("Ustrd"_tag, *purpose[0]);
  w.end();
}

void block_head(xml::Writer& w, const TransactionList& block, const char* method, bool batch, const Amount& total) {
  w.leaf("PmtInfId"_tag, block.kref());
  w.leaf("PmtMtd"_tag, method);
  w.leaf("BtchBookg"_tag, batch ? "true" : "false");
  w.leaf("NbOfTxs"_tag, std::to_string(block.count()));
  // CtrlSum is the total handed in from totals(), not recomputed from the block.
  w.leaf("CtrlSum"_tag, format_amount(total));
}

void local_side(xml::Writer& w, const Sides& sides, const Account& local, const SchemeForm& form) {
  party(w, sides.local, local);
  account_id(w, sides.local_account, local.iban());
  agent(w, sides.local_agent, local.bic(), form.local_agent);
  // Every block gets charge bearer SLEV.
  w.leaf("ChrgBr"_tag, "SLEV");
}

void payment_id(xml::Writer& w, const Transaction& t) {
  w.start("PmtId"_tag);
  w.leaf("InstrId"_tag, *t.id);
  // NOTPROVIDED stands in when no eref is set, the same text the transaction id was derived from.
  w.leaf("EndToEndId"_tag, is_set(t.eref) ? *t.eref : std::string_view("NOTPROVIDED"));
  w.end();
}

void remote_side(xml::Writer& w, const Sides& sides, const Transaction& t, const Account& remote,
                 const SchemeForm& form) {
  // The local ultimate name comes first and only when not empty, since named skips empty names.
  named(w, sides.ultimate_local, *t.local_ultimate_name);
  agent(w, sides.remote_agent, remote.bic(), form.remote_agent);
  party(w, sides.remote, remote);
  account_id(w, sides.remote_account, remote.iban());
  named(w, sides.ultimate_remote, remote.ultimate_name().value_or(""));
  coded(w, "Purp"_tag, *t.purpose_code);
  remittance(w, t.purpose, form.reference_text);
}

void group_header(xml::Writer& w, const std::string& message_id, std::size_t count, const Amount& sum,
                  const Account& account) {
  w.start("GrpHdr"_tag);
  w.leaf("MsgId"_tag, message_id);
  w.leaf("CreDtTm"_tag, iso_timestamp());
  w.leaf("NbOfTxs"_tag, std::to_string(count));
  w.leaf("CtrlSum"_tag, format_amount(sum));
  w.start("InitgPty"_tag);
  w.leaf("Nm"_tag, account.name().value_or(""));
  // oin gives 0 for no Id element, 'P' for PrvtId and any other character for OrgId; the Id
  // written is the account's cid, empty when unset.
  if (char kind = PaymentDocument::oin(account.iban())) {
    w.start("Id"_tag);
    w.start(kind == 'P' ? "PrvtId"_tag : "OrgId"_tag);
    w.start("Othr"_tag);
    w.leaf("Id"_tag, account.cid().value_or(""));
    w.end();
    w.end();
    w.end();
  }
  w.end();
  w.end();
}

}  // namespace kestrum::sepa::pain
