/*
 * Reads one camt document into a CAMTDocument in a fixed order. parse() first joins split NtryDtls
 * elements, then builds the frozen tree. The first of the three message elements found below the
 * root picks the kind and its sheets. Then come the header, the sheet checks, the period and
 * balances, and the camt.054 documents to merge. Each step relies on state left by earlier ones:
 * read_header needs message_ and sheets_, check_sheets compares against iban_, and the balances
 * fill only the dates the period left open.
 */
#include "sepa/camt/document.hpp"

#include <array>
#include <ranges>

#include "core/exit_gate.hpp"
#include "core/pytext.hpp"
#include "sepa/camt/paths.hpp"

namespace kestrum::sepa {

namespace {

using namespace camt_path;

// Searched in this order for the message element below the root.
constexpr std::array<CamtKind, 3> kKinds = {{
    {"camt.052", "BkToCstmrAcctRpt", "Rpt"},
    {"camt.053", "BkToCstmrStmt", "Stmt"},
    {"camt.054", "BkToCstmrDbtCdtNtfctn", "Ntfctn"},
}};

constexpr std::array<std::string_view, 3> kOpeningCodes = {"OPBD", "PRCD", "ITBD"};
// ITBD is in both lists, so an interim balance can serve as opening or closing. The opening search
// takes the first match on the first sheet; the closing search takes the last match on the last
// sheet.
constexpr std::array<std::string_view, 2> kClosingCodes = {"CLBD", "ITBD"};

// The last ":"-separated piece of the root's namespace, lower-cased.
std::string type_of_root(Node root) {
  std::string tag = root.tag();
  // A tag such as "{urn:iso:std:iso:20022:tech:xsd:camt.053.001.02}Document" is cut before '}',
  // and the piece after the last ':' gives "camt.053.001.02". Without '}' the whole tag is used.
  std::string_view ns = std::string_view(tag).substr(0, tag.find('}'));
  std::string_view last = ns.substr(ns.rfind(':') == std::string_view::npos ? 0 : ns.rfind(':') + 1);
  return pytext::lower(last);
}

OptView account_id(Node sheet) {
  return either(text(sheet, {"Acct", "Id", "IBAN"}), text(sheet, {"Acct", "Id", "Othr", "Id"}));
}

template <class Codes>
bool has_code(const Codes& codes, const OptView& code) {
  return code && std::ranges::find(codes, *code) != codes.end();
}

// The amount of a selected balance (negated for a debit balance); fills
// `date` from the balance date when the period left it open.
Amount balance(Node bal, std::optional<Date>& date, const AmountRule& amounts) {
  Node amt = bal.child("Amt");
  Amount value = amounts.make(amt.text(), amt.attr("Ccy"));
  if (text(bal, {"CdtDbtInd"}) == "DBIT") value = signed_amount(std::move(value), -1);
  if (!date) date = forced_date(either(text(bal, {"Dt", "DtTm"}), text(bal, {"Dt", "Dt"})));
  return value;
}

}  // namespace

CAMTDocument::Ptr CAMTDocument::read(const CamtInput& xml, const std::vector<CamtInput>& camt54,
                                     const AmountRule& amounts) {
  std::shared_ptr<CAMTDocument> doc(new CAMTDocument());
  doc->parse(xml);
  const CamtKind* kind = nullptr;
  Node root = doc->tree_.root();
  for (const CamtKind& k : kKinds) {
    if (Node message = root.child(k.message)) {
      kind = &k;
      doc->message_ = message;
      // A root type that already names this kind keeps its version suffix; any other is replaced
      // by the bare key.
      if (!doc->type_.starts_with(k.key)) doc->type_ = k.key;
      for (Node sheet : xml::each_child(message))
        if (sheet.local_name() == k.sheet && sheet.ns_uri() == message.ns_uri()) doc->sheets_.push_back(sheet);
      break;
    }
  }
  if (!kind) throw ValueError("not a camt document");
  doc->read_header(*kind);
  doc->check_sheets();
  doc->read_period_and_balances(amounts);
  doc->merge(camt54, amounts);
  return doc;
}

void CAMTDocument::parse(const CamtInput& xml) {
  std::string joined;
  std::string_view input = join_entry_details(xml.data, xml.is_text, joined);
  tree_ = xml.is_text ? xml::FrozenDocument::parse_text(input) : xml::FrozenDocument::parse(input);
  type_ = type_of_root(tree_.root());
}

void CAMTDocument::read_header(const CamtKind& kind) {
  Node header = message_.child("GrpHdr");
  // Without sheets the empty Node makes every sheet text below none.
  Node sheet = sheets_.empty() ? Node() : sheets_.front();
  message_id_ = own(text(header, {"MsgId"}));
  reference_id_ = own(text(sheet, {"Id"}));
  sequence_id_ = own(either(text(sheet, {"ElctrncSeqNb"}), text(sheet, {"LglSeqNb"})));
  if (OptView created = text(header, {"CreDtTm"})) created_ = parse_iso8601(*created);
  // For a statement this builds "AddtlStmtInf".
  std::string addtl = std::string("Addtl") + kind.sheet + "Inf";
  info_ = own(either(text(header, {"AddtlInf"}), text(sheet, {addtl})));
  iban_ = own(account_id(sheet));
  // BICFI from version .04 on.
  Node servicer = at(sheet, {"Acct", "Svcr", "FinInstnId"});
  bic_ = own(either(text(servicer, {"BIC"}), text(servicer, {"BICFI"})));
  name_ = own(text(sheet, {"Acct", "Ownr", "Nm"}));
  currency_ = own(text(sheet, {"Acct", "Ccy"}));
}

void CAMTDocument::check_sheets() {
  count_ = 0;
  for (Node sheet : sheets_) {
    OptView id = account_id(sheet);
    // Every sheet must name the first sheet's account, where two missing ids count as equal.
    if (id.has_value() != iban_.has_value() || (id && *id != *iban_))
      throw RuntimeError("document with different IBANs not supported");
    for (Node entry = sheet.child("Ntry"); entry; entry = entry.next_of_tag()) {
      exit_gate::checkpoint();  // a fork or the process's exit waits for one entry, not the document
      // Adjacent NtryDtls were already joined in parse(), so only separated ones reach this error.
      if (entry.child("NtryDtls").count() > 1)
        throw RuntimeError("document with more than one NtryDtls node not supported");
      ++count_;
    }
  }
}

void CAMTDocument::read_period_and_balances(const AmountRule& amounts) {
  if (sheets_.empty()) return;
  // The period starts on the first sheet and ends on the last.
  date_from_ = forced_date(text(sheets_.front(), {"FrToDt", "FrDtTm"}));
  date_to_ = forced_date(text(sheets_.back(), {"FrToDt", "ToDtTm"}));
  for (Node bal = sheets_.front().child("Bal"); bal; bal = bal.next_of_tag()) {
    if (has_code(kOpeningCodes, text(bal, {"Tp", "CdOrPrtry", "Cd"}))) {
      balance_open_ = balance(bal, date_from_, amounts);
      break;
    }
  }
  std::vector<Node> closing = sheets_.back().children("Bal");
  for (Node bal : std::views::reverse(closing)) {
    if (has_code(kClosingCodes, text(bal, {"Tp", "CdOrPrtry", "Cd"}))) {
      balance_close_ = balance(bal, date_to_, amounts);
      break;
    }
  }
}

void CAMTDocument::merge(const std::vector<CamtInput>& camt54, const AmountRule& amounts) {
  if (camt54.empty()) return;
  // A camt.054 document cannot take merged documents itself.
  if (is("camt.054")) throw TypeError("cannot merge camt.054 with camt.054");
  for (const CamtInput& input : camt54) {
    // Each merged document is read with an empty list, so merging goes only one level deep.
    Ptr other = read(input, {}, amounts);
    if (!other->is("camt.054")) throw TypeError("cannot merge " + type_ + " with " + other->type_);
    // Keyed by message id; a repeated id keeps the document read last.
    c54_[other->message_id_] = other;
  }
}

CAMTDocument::Ptr CAMTDocument::camt54(const OptText& message_id) const {
  auto it = c54_.find(message_id);
  return it == c54_.end() ? nullptr : it->second;
}

}  // namespace kestrum::sepa
