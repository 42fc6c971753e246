// The pain.001 customer credit transfer initiation message.
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {

using pain::format_amount;

std::string CreditTransfer::render() const {
  if (blocks().empty()) throw RuntimeError("document contains no transactions");
  const Account& debtor = *account();
  const pain::Totals totals = pain::totals(blocks(), currency(), true);
  xml::Writer w(xml_namespace());
  w.start("Document");
  w.start("CstmrCdtTrfInitn");
  pain::group_header(w, message_id(), totals.count, totals.sum, debtor);

  for (std::size_t b = 0; b < blocks().size(); ++b) {
    const TransactionList& block = *blocks()[b];
    w.start("PmtInf");
    w.leaf("PmtInfId", block.kref());
    w.leaf("PmtMtd", "TRF");
    w.leaf("BtchBookg", batch() ? "true" : "false");
    w.leaf("NbOfTxs", std::to_string(block.count()));
    w.leaf("CtrlSum", format_amount(totals.blocks[b]));
    w.start("PmtTpInf");
    w.leaf("InstrPrty", block.modality());
    pain::coded(w, "SvcLvl", "SEPA");
    pain::coded(w, "CtgyPurp", cat_purpose());
    w.end();
    w.leaf("ReqdExctnDt", pain::format_date(block.due_date()));
    pain::party(w, "Dbtr", debtor);
    pain::account_id(w, "DbtrAcct", debtor.iban());
    pain::agent(w, "DbtrAgt", debtor.bic());
    w.leaf("ChrgBr", "SLEV");

    for (const TransactionPtr& t : block) {
      const Account& creditor = *t->account;
      w.start("CdtTrfTxInf");
      w.start("PmtId");
      w.leaf("InstrId", t->id.value_or(""));
      w.leaf("EndToEndId", pain::is_set(t->eref) ? *t->eref : std::string("NOTPROVIDED"));
      w.end();
      w.start("Amt");
      w.leaf("InstdAmt", {{"Ccy", t->amount->currency()}}, format_amount(*t->amount, true));
      w.end();
      pain::named(w, "UltmtDbtr", t->local_ultimate_name);
      pain::agent(w, "CdtrAgt", creditor.bic());
      pain::party(w, "Cdtr", creditor);
      pain::account_id(w, "CdtrAcct", creditor.iban());
      pain::named(w, "UltmtCdtr", creditor.ultimate_name());
      pain::coded(w, "Purp", t->purpose_code);
      pain::remittance(w, t->purpose);
      w.end();
    }
    w.end();
  }
  w.end();
  w.end();
  return w.finish();
}

}  // namespace kestrum::sepa
