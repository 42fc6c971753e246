#include "sepa/camt/entries.hpp"

#include <utility>

#include "sepa/camt/details.hpp"
#include "sepa/camt/paths.hpp"

namespace kestrum::sepa {

namespace {

using namespace camt_path;


int sign_of(xml::Element entry) {
  OptText indicator = text(entry, {"CdtDbtInd"});
  if (indicator == "DBIT") return -1;
  if (indicator == "CRDT") return 1;
  throw RuntimeError("Invalid indicator \"" + indicator.value_or("None") + "\"");
}

}  // namespace

// Booking and value dates repeat from entry to entry: the last text read is
// remembered, so each distinct date is parsed once in a row.
std::optional<Date> EntryPass::DateMemo::get(const OptText& t) {
  if (!t) return std::nullopt;
  if (t != text) {
    value = forced_date(t);
    text = t;
  }
  return value;
}

EntryPass::EntryPass(CAMTDocument::Ptr doc, Transaction keywords, AmountRule amounts)
    : doc_(std::move(doc)), keywords_(std::move(keywords)), amounts_(std::move(amounts)) {
  keywords_.batch = false;
  keywords_.iter_batch.reset();
}

xml::Element EntryPass::advance() {
  const auto& sheets = doc_->sheets();
  entry_ = entry_ ? next_same_tag(entry_) : xml::Element();
  while (!entry_ && sheet_ < sheets.size()) entry_ = sheets[sheet_++].child("Ntry");
  return entry_;
}

TransactionPtr EntryPass::next() {
  if (done_) return nullptr;
  try {
    xml::Element entry = advance();
    if (!entry) {
      done_ = true;
      return nullptr;
    }
    return read_entry(entry);
  } catch (...) {
    done_ = true;
    throw;
  }
}

TransactionPtr EntryPass::read_entry(xml::Element entry) {
  Transaction base = keywords_;
  int sign = sign_of(entry);
  xml::Element batch = at(entry, {"NtryDtls", "Btch"});

  base.bank_reference = either(text(entry, {"AcctSvcrRef"}), base.bank_reference);
  xml::Element amt = entry.child("Amt");
  base.amount = amounts_.make(amt.text(), amt.attr("Ccy")).times(sign);
  base.info = either(text(entry, {"AddtlNtryInf"}), base.info);
  xml::Element reversal = entry.child("RvslInd");
  base.reversal = reversal ? std::optional<bool>(reversal.text() == "true") : std::nullopt;
  base.date = dates_.get(text(entry, {"BookgDt", "Dt"}));
  base.valuta = dates_.get(text(entry, {"ValDt", "Dt"}));
  base.status = text(entry, {"Sts"});
  base.kref = either(text(batch, {"PmtInfId"}), base.kref);
  OptText msgid = text(batch, {"MsgId"});
  if (non_empty(msgid) && msgid != doc_->message_id()) base.msgid = std::move(msgid);
  OptText code = text(entry, {"BkTxCd", "Prtry", "Cd"});
  base.classification = code ? Classification(*code) : Classification();

  xml::Element details = at(entry, {"NtryDtls", "TxDtls"});
  size_t count = details.count();
  TransactionPtr record;
  if (non_empty(text(details, {"AmtDtls", "TxAmt", "Amt"}))) {
    if (!non_empty(base.msgid)) base.msgid = text(details, {"Refs", "MsgId"});
    if (!non_empty(base.kref)) base.kref = text(details, {"Refs", "PmtInfId"});
    record = std::make_shared<Transaction>(base);
    record->batch = true;
    record->iter_batch = deferred_reader(DetailSource{doc_, details, sign, base, amounts_}, count);
  } else if (count == 1) {
    Transaction single = base;
    single.batch = static_cast<bool>(batch);
    record = iter_batch(std::make_shared<const DetailSource>(
        DetailSource{doc_, details, sign, std::move(single), amounts_}))();
  } else {
    throw RuntimeError("expected AmtDtls node");
  }
  if (doc_->is("camt.054")) return record;

  xml::Element reference = entry.child("AddtlInfInd");
  if (!reference) reference = batch;
  OptText ref_id = text(reference, {"MsgId"});
  if (!non_empty(ref_id)) return record;
  record->batch = true;
  record->camt_reference = TextPair{text(reference, {"MsgNmId"}), ref_id};
  if (CAMTDocument::Ptr camt54 = doc_->camt54(ref_id)) merge(*record, camt54, base);
  return record;
}

// Completes `record` from the matching record of a merged camt.054 document,
// whose pass takes the statement entry's record base as its defaults.
void EntryPass::merge(Transaction& record, const CAMTDocument::Ptr& camt54,
                      const Transaction& base) const {
  EntryPass pass(camt54, base, amounts_);
  while (TransactionPtr other = pass.next()) {
    if (other->size() == 0) throw RuntimeError("empty CAMT54 batch");
    if (!other->camt_reference) {
      if (camt54->size() > 1) throw RuntimeError("missing CAMT reference");
    } else if (other->camt_reference->second != doc_->message_id()) {
      continue;
    }
    record.fill_missing(*other);
    return;
  }
  throw RuntimeError("CAMT reference not found");
}

}  // namespace kestrum::sepa
