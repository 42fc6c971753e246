// The pain.008 customer direct debit initiation message.
#include "core/calendar.hpp"
#include "sepa/model/mandate.hpp"
#include "sepa/payments/direct_debit.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {

using namespace xml::literals;
namespace {

// The mandate's date of signature. A mandate record without one still
// counts as valid, but no bank takes a collection without the date, and
// none is invented.
Date signature_date(const Account& debtor) {
  std::shared_ptr<Mandate> mandate = debtor.mandate();
  if (!mandate) throw RuntimeError("account has no mandate");
  if (const auto* d = std::get_if<Date>(&mandate->signed_on())) return *d;
  if (const auto* dt = std::get_if<DateTime>(&mandate->signed_on())) return dt->date;
  throw RuntimeError("mandate '" + mandate_reference(*mandate) + "' has no date of signature");
}

}  // namespace

// absolute is false: direct-debit records are stored positive, so sums and amounts keep their
// sign.
std::string DirectDebit::render(int places) const {
  return pain::render_document(
      *this, "CstmrDrctDbtInitn"_tag, "DD", false, places,
      [&](xml::Writer& w, const TransactionList& block, const Account& creditor) {
        w.start("PmtTpInf"_tag);
        pain::coded(w, "SvcLvl"_tag, "SEPA");
        // LclInstrm carries the document type, for instance CORE.
        pain::coded(w, "LclInstrm"_tag, type());
        // SeqTp comes from the block's modality, since each block holds one modality and due date.
        w.leaf("SeqTp"_tag, block.modality());
        pain::coded(w, "CtgyPurp"_tag, cat_purpose().value_or(""));
        w.end();
        w.leaf("ReqdColltnDt"_tag, calendar::iso_format(block.due_date()));
        pain::local_side(w, pain::kDebitSides, creditor, form());
        w.start("CdtrSchmeId"_tag);
        w.start("Id"_tag);
        w.start("PrvtId"_tag);
        w.start("Othr"_tag);
        // The creditor scheme id comes from cid and is written empty when that is unset.
        w.leaf("Id"_tag, creditor.cid().value_or(""));
        w.start("SchmeNm"_tag);
        w.leaf("Prtry"_tag, "SEPA");
        w.end();
        w.end();
        w.end();
        w.end();
        w.end();
      },
      [&](xml::Writer& w, const Transaction& t) {
        const Account& debtor = *t.account;
        std::shared_ptr<Mandate> mandate = debtor.mandate();
        // signature_date runs before mandate_reference so that an account without a mandate throws
        // RuntimeError instead of the null mandate being dereferenced.
        const Date signed_on = signature_date(debtor);
        const std::string mref = mandate_reference(*mandate);
        // A mandate given to the account after its line was added is checked here.
        if (!form().mref_blanks && mref.find(' ') != std::string::npos)
          throw ValueError("pain scheme '" + pain_scheme() + "' does not allow blanks in mref");
        w.start("DrctDbtTxInf"_tag);
        pain::payment_id(w, t);
        // No absolute flag here: the positive stored amount is written as it is.
        w.leaf("InstdAmt"_tag, {{"Ccy", t.amount->currency()}}, pain::format_amount(*t.amount));
        w.start("DrctDbtTx"_tag);
        w.start("MndtRltdInf"_tag);
        w.leaf("MndtId"_tag, mref);
        w.leaf("DtOfSgntr"_tag, calendar::iso_format(signed_on));
        // AmdmntInd is always written as false.
        w.leaf("AmdmntInd"_tag, "false");
        w.end();
        w.end();
        pain::remote_side(w, pain::kDebitSides, t, debtor, form());
        w.end();
      });
}

}  // namespace kestrum::sepa
