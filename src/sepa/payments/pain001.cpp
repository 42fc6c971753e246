// The pain.001 customer credit transfer initiation message.
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/pain_parts.hpp"

namespace kestrum::sepa {

using pain::format_amount;

std::string CreditTransfer::render() const {
  if (blocks().empty()) throw RuntimeError("document contains no transactions");
  const Account& debtor = *account();
  xml::Document doc;
  xml::ElementMaker E(doc, xml_namespace());
  xml::Element initiation = E("CstmrCdtTrfInitn");
  xml::Element root = E("Document", initiation);

  std::size_t count = 0;
  Amount sum = Amount::exact("0.00", currency());
  for (const TransactionListPtr& block : blocks()) {
    const Amount total = pain::block_total(*block, currency()).abs();
    count += block->count();
    sum = sum + total;

    xml::Element category = pain::is_set(cat_purpose()) ? E("CtgyPurp", E("Cd", *cat_purpose())) : xml::Element();
    xml::Element info = initiation.append(E(
        "PmtInf", E("PmtInfId", block->kref()), E("PmtMtd", "TRF"), E("BtchBookg", batch() ? "true" : "false"),
        E("NbOfTxs", std::to_string(block->count())), E("CtrlSum", format_amount(total)),
        E("PmtTpInf", E("InstrPrty", block->modality()), E("SvcLvl", E("Cd", "SEPA")), category),
        E("ReqdExctnDt", pain::format_date(block->due_date())), pain::party(E, "Dbtr", debtor),
        pain::account_id(E, "DbtrAcct", debtor.iban()), pain::agent(E, "DbtrAgt", debtor.bic()),
        E("ChrgBr", "SLEV")));

    for (const TransactionPtr& t : *block) {
      const Account& creditor = *t->account;
      xml::Element purpose_code =
          pain::is_set(t->purpose_code) ? E("Purp", E("Cd", *t->purpose_code)) : xml::Element();
      info.append(E("CdtTrfTxInf",
                    E("PmtId", E("InstrId", t->id.value_or("")),
                      E("EndToEndId", pain::is_set(t->eref) ? *t->eref : std::string("NOTPROVIDED"))),
                    E("Amt", E("InstdAmt", xml::Attr{"Ccy", t->amount->currency()}, format_amount(*t->amount, true))),
                    pain::named(E, "UltmtDbtr", t->local_ultimate_name), pain::agent(E, "CdtrAgt", creditor.bic()),
                    pain::party(E, "Cdtr", creditor), pain::account_id(E, "CdtrAcct", creditor.iban()),
                    pain::named(E, "UltmtCdtr", creditor.ultimate_name()), purpose_code,
                    pain::remittance(E, t->purpose)));
    }
  }
  initiation.insert(0, pain::group_header(E, message_id(), count, sum, debtor));
  return pain::finish(doc, root);
}

}  // namespace kestrum::sepa
