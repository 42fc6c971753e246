// The pain.008 customer direct debit initiation message.
#include "sepa/model/mandate.hpp"
#include "sepa/payments/direct_debit.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {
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

std::string DirectDebit::render() const {
  if (blocks().empty()) throw RuntimeError("document contains no transactions");
  const Account& creditor = *account();
  xml::Document doc;
  xml::ElementMaker E(doc, xml_namespace());
  xml::Element initiation = E("CstmrDrctDbtInitn");
  xml::Element root = E("Document", initiation);

  std::size_t count = 0;
  Amount sum = Amount::exact("0.00", currency());
  for (const TransactionListPtr& block : blocks()) {
    const Amount total = pain::block_total(*block, currency());
    count += block->count();
    sum = sum + total;

    xml::Element category =
        pain::is_set(cat_purpose()) ? E("CtgyPurp", E("Cd", *cat_purpose())) : xml::Element();
    xml::Element info = initiation.append(E(
        "PmtInf", E("PmtInfId", block->kref()), E("PmtMtd", "DD"), E("BtchBookg", batch() ? "true" : "false"),
        E("NbOfTxs", std::to_string(block->count())), E("CtrlSum", pain::format_amount(total)),
        E("PmtTpInf", E("SvcLvl", E("Cd", "SEPA")), E("LclInstrm", E("Cd", type())), E("SeqTp", block->modality()),
          category),
        E("ReqdColltnDt", pain::format_date(block->due_date())), pain::party(E, "Cdtr", creditor),
        pain::account_id(E, "CdtrAcct", creditor.iban()), pain::agent(E, "CdtrAgt", creditor.bic()),
        E("ChrgBr", "SLEV"),
        E("CdtrSchmeId", E("Id", E("PrvtId", E("Othr", E("Id", creditor.cid().value_or("")),
                                                E("SchmeNm", E("Prtry", "SEPA"))))))));

    for (const TransactionPtr& t : *block) {
      const Account& debtor = *t->account;
      std::shared_ptr<Mandate> mandate = debtor.mandate();
      const Date signed_on = signature_date(debtor);
      xml::Element purpose_code =
          pain::is_set(t->purpose_code) ? E("Purp", E("Cd", *t->purpose_code)) : xml::Element();
      info.append(E("DrctDbtTxInf",
                    E("PmtId", E("InstrId", t->id.value_or("")),
                      E("EndToEndId", pain::is_set(t->eref) ? *t->eref : std::string("NOTPROVIDED"))),
                    E("InstdAmt", xml::Attr{"Ccy", t->amount->currency()}, pain::format_amount(*t->amount)),
                    E("DrctDbtTx", E("MndtRltdInf", E("MndtId", mandate_reference(*mandate)),
                                     E("DtOfSgntr", pain::format_date(signed_on)), E("AmdmntInd", "false"))),
                    pain::named(E, "UltmtCdtr", t->local_ultimate_name), pain::agent(E, "DbtrAgt", debtor.bic()),
                    pain::party(E, "Dbtr", debtor), pain::account_id(E, "DbtrAcct", debtor.iban()),
                    pain::named(E, "UltmtDbtr", debtor.ultimate_name()), purpose_code,
                    pain::remittance(E, t->purpose)));
    }
  }
  initiation.insert(0, pain::group_header(E, message_id(), count, sum, creditor));
  return pain::finish(doc, root);
}

}  // namespace kestrum::sepa
