// The pain.001 customer credit transfer initiation message.
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {

using pain::format_amount;

std::string CreditTransfer::render(int places) const {
  if (blocks().empty()) throw RuntimeError("document contains no transactions");
  const Account& debtor = *account();
  const pain::Totals totals = pain::totals(blocks(), currency(), true, places);
  xml::Writer w(xml_namespace());
  w.reserve(pain::kBytesPerTransaction * (totals.count + 4));
  w.start("Document");
  w.start("CstmrCdtTrfInitn");
  pain::group_header(w, message_id(), totals.count, totals.sum, debtor);

  for (std::size_t b = 0; b < blocks().size(); ++b) {
    const TransactionList& block = *blocks()[b];
    w.start("PmtInf");
    pain::block_head(w, block, "TRF", batch(), totals.blocks[b]);
    w.start("PmtTpInf");
    w.leaf("InstrPrty", block.modality());
    pain::coded(w, "SvcLvl", "SEPA");
    pain::coded(w, "CtgyPurp", cat_purpose());
    w.end();
    w.leaf("ReqdExctnDt", pain::format_date(block.due_date()));
    pain::local_side(w, "Dbtr", debtor);

    for (const TransactionPtr& t : block) {
      w.start("CdtTrfTxInf");
      pain::payment_id(w, *t);
      w.start("Amt");
      w.leaf("InstdAmt", {{"Ccy", t->amount->currency()}}, format_amount(*t->amount, true));
      w.end();
      pain::remote_side(w, pain::kTransferSides, *t, *t->account);
      w.end();
    }
    w.end();
  }
  w.end();
  w.end();
  return w.finish();
}

}  // namespace kestrum::sepa
