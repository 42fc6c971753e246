// The pain.001 customer credit transfer initiation message.
#include "core/calendar.hpp"
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {

using namespace xml::literals;

// absolute is true because the records are negative, so control sums come out positive; the
// payment method is TRF.
std::string CreditTransfer::render(int places) const {
  return pain::render_document(
      *this, "CstmrCdtTrfInitn"_tag, "TRF", true, places,
      [&](xml::Writer& w, const TransactionList& block, const Account& debtor) {
        w.start("PmtTpInf"_tag);
        w.leaf("InstrPrty"_tag, block.modality());
        pain::coded(w, "SvcLvl"_tag, "SEPA");
        // coded writes nothing for an empty code, so CtgyPurp is left out without a category
        // purpose.
        pain::coded(w, "CtgyPurp"_tag, cat_purpose().value_or(""));
        w.end();
        w.leaf("ReqdExctnDt"_tag, calendar::iso_format(block.due_date()));
        pain::local_side(w, pain::kTransferSides, debtor, form());
      },
      [&](xml::Writer& w, const Transaction& t) {
        w.start("CdtTrfTxInf"_tag);
        pain::payment_id(w, t);
        w.start("Amt"_tag);
        // format_amount with true drops the minus sign of the stored negative amount.
        w.leaf("InstdAmt"_tag, {{"Ccy", t.amount->currency()}}, pain::format_amount(*t.amount, true));
        w.end();
        pain::remote_side(w, pain::kTransferSides, t, *t.account, form());
        w.end();
      });
}

}  // namespace kestrum::sepa
