// The pain.001 customer credit transfer initiation message.
#include "core/calendar.hpp"
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {

using namespace xml::literals;

using pain::format_amount;

std::string CreditTransfer::render(int places) const {
  if (blocks().empty()) throw RuntimeError("document contains no transactions");
  const Account& debtor = *account();
  const pain::Totals totals = pain::totals(blocks(), currency(), true, places);
  xml::Writer w(xml_namespace());
  w.reserve(pain::kBytesPerTransaction * (totals.count + 4));
  w.start("Document"_tag);
  w.start("CstmrCdtTrfInitn"_tag);
  pain::group_header(w, message_id(), totals.count, totals.sum, debtor);

  for (std::size_t b = 0; b < blocks().size(); ++b) {
    const TransactionList& block = *blocks()[b];
    w.start("PmtInf"_tag);
    pain::block_head(w, block, "TRF", batch(), totals.blocks[b]);
    w.start("PmtTpInf"_tag);
    w.leaf("InstrPrty"_tag, block.modality());
    pain::coded(w, "SvcLvl"_tag, "SEPA");
    pain::coded(w, "CtgyPurp"_tag, cat_purpose());
    w.end();
    w.leaf("ReqdExctnDt"_tag, calendar::iso_format(block.due_date()));
    pain::local_side(w, pain::kTransferSides, debtor, form());

    for (const TransactionPtr& t : block) {
      w.start("CdtTrfTxInf"_tag);
      pain::payment_id(w, *t);
      w.start("Amt"_tag);
      w.leaf("InstdAmt"_tag, {{"Ccy", t->amount->currency()}}, format_amount(*t->amount, true));
      w.end();
      pain::remote_side(w, pain::kTransferSides, *t, *t->account, form());
      w.end();
    }
    w.end();
  }
  w.end();
  w.end();
  return w.finish();
}

}  // namespace kestrum::sepa
