#include "sepa/camt/entries.hpp"

#include <utility>

#include "sepa/camt/details.hpp"
#include "sepa/camt/paths.hpp"

namespace kestrum::sepa {

namespace {

using namespace camt_path;

// The children of an entry that its record reads.
struct EntryParts {
  Node indicator, reference, amount, info, reversal, booked, valued, status, code, details, info_indicator;
};
constexpr Part<EntryParts> kEntryParts[] = {
    {"CdtDbtInd", &EntryParts::indicator},
    {"AcctSvcrRef", &EntryParts::reference},
    {"Amt", &EntryParts::amount},
    {"AddtlNtryInf", &EntryParts::info},
    {"RvslInd", &EntryParts::reversal},
    {"BookgDt", &EntryParts::booked},
    {"ValDt", &EntryParts::valued},
    {"Sts", &EntryParts::status},
    {"BkTxCd", &EntryParts::code},
    {"NtryDtls", &EntryParts::details},
    {"AddtlInfInd", &EntryParts::info_indicator},
};

// The children of an entry's NtryDtls: the batch and the first detail.
struct DetailsParts {
  Node batch, first;
};
constexpr Part<DetailsParts> kDetailsParts[] = {{"Btch", &DetailsParts::batch}, {"TxDtls", &DetailsParts::first}};

// The status: a code as text, or from version .08 on a choice of Cd and Prtry.
Text status_of(Transaction& t, Node status) {
  Text code = kept_text(t, status, {"Cd"});
  if (!non_empty(code)) code = kept_text(t, status, {"Prtry"});
  return non_empty(code) ? code : kept_text(t, status);
}

int sign_of(Node indicator_element) {
  OptView indicator = indicator_element.text();
  if (indicator == "DBIT") return -1;
  if (indicator == "CRDT") return 1;
  throw RuntimeError("Invalid indicator \"" + std::string(indicator.value_or("None")) + "\"");
}

}  // namespace

// Booking and value dates repeat from entry to entry: the last text read is
// remembered, so each distinct date is parsed once in a row.
std::optional<Date> EntryPass::DateMemo::get(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  if (!text || *text != *t) {
    value = forced_date(t);
    text = std::string(*t);
  }
  return value;
}

EntryPass::EntryPass(CAMTDocument::Ptr doc, TransactionPtr keywords, AmountRule amounts)
    : doc_(std::move(doc)), keywords_(keywords ? new_record(*keywords) : new_record()), amounts_(std::move(amounts)) {
  keywords_->batch = false;
  keywords_->iter_batch.reset();
}

Node EntryPass::advance() {
  const auto& sheets = doc_->sheets();
  entry_ = entry_ ? next_same_tag(entry_) : Node();
  while (!entry_ && sheet_ < sheets.size()) {
    entry_ = sheets[sheet_++].child("Ntry");
    entry_.prefetch();
  }
  // The next entry is loaded while this one is read.
  if (entry_) next_same_tag(entry_).prefetch();
  return entry_;
}

TransactionPtr EntryPass::next() {
  if (done_) return nullptr;
  try {
    Node entry = advance();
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

// The record is built in place: the entry's fields over the pass's default
// fields, then, for a single booking, its detail's fields over those. The
// entry's fields alone are kept apart only when a batch reader or a merged
// camt.054 document takes them as its defaults.
TransactionPtr EntryPass::read_entry(Node entry) {
  const EntryParts e = read_parts(entry, kEntryParts);
  const DetailsParts d = read_parts(e.details, kDetailsParts);
  TransactionPtr record = new_record(*keywords_);
  Transaction& t = *record;
  int sign = sign_of(e.indicator);

  t.bank_reference = either(kept_text(t, e.reference), t.bank_reference);
  t.amount = amounts_.make(e.amount.text(), e.amount.attr("Ccy"), sign);
  t.info = either(kept_text(t, e.info), t.info);
  t.reversal = e.reversal ? std::optional<bool>(e.reversal.text() == "true") : std::nullopt;
  t.date = dates_.get(e.booked.child("Dt").text());
  t.valuta = dates_.get(e.valued.child("Dt").text());
  t.status = status_of(t, e.status);
  t.kref = either(kept_text(t, d.batch, {"PmtInfId"}), t.kref);
  Text msgid = kept_text(t, d.batch, {"MsgId"});
  if (non_empty(msgid) && msgid != doc_->message_id().value_or("")) t.msgid = msgid;
  Text code = kept_text(t, e.code, {"Prtry", "Cd"});
  t.classification = code ? Classification(code) : Classification();

  // A statement entry may name the camt.054 document that completes it.
  bool is_camt54 = doc_->is("camt.054");
  Node reference = e.info_indicator ? e.info_indicator : d.batch;
  OptView ref_id = is_camt54 ? OptView() : text(reference, {"MsgId"});
  CAMTDocument::Ptr camt54 = non_empty(ref_id) ? doc_->camt54(own(ref_id)) : nullptr;
  TransactionPtr merge_base;

  Node details = d.first;
  size_t count = details.count();
  // A batch: the first detail carries an amount. From version .04 on that
  // may be its own Amt instead of AmtDtls; a single detail so written
  // stays the record of its entry, as a single booking always was.
  bool batch =
      non_empty(text(details, {"AmtDtls", "TxAmt", "Amt"})) || (count > 1 && non_empty(text(details, {"Amt"})));
  if (batch) {
    if (!non_empty(t.msgid)) t.msgid = kept_text(t, details, {"Refs", "MsgId"});
    if (!non_empty(t.kref)) t.kref = kept_text(t, details, {"Refs", "PmtInfId"});
    if (camt54) merge_base = new_record(t);
    t.iter_batch = deferred_reader(doc_, details, sign, new_record(t), amounts_, count);
    t.batch = true;
  } else if (count <= 1) {
    // A single booking, or an entry without details, read from the entry
    // alone (a missing detail has no fields of its own).
    if (camt54) merge_base = new_record(t);
    t.batch = static_cast<bool>(d.batch);
    read_detail(t, details, sign, amounts_, false);
  } else {
    throw RuntimeError("expected AmtDtls node");
  }
  if (is_camt54 || !non_empty(ref_id)) return record;
  t.batch = true;
  t.camt_reference = TextPair{kept_text(t, reference, {"MsgNmId"}), t.keep(*ref_id)};
  if (camt54) merge(t, camt54, merge_base);
  return record;
}

// Completes `record` from the matching record of a merged camt.054 document,
// whose pass takes the statement entry's record base as its defaults.
void EntryPass::merge(Transaction& record, const CAMTDocument::Ptr& camt54, const TransactionPtr& base) const {
  EntryPass pass(camt54, base, amounts_);
  while (TransactionPtr other = pass.next()) {
    if (other->size() == 0) throw RuntimeError("empty CAMT54 batch");
    if (!other->camt_reference) {
      if (camt54->size() > 1) throw RuntimeError("missing CAMT reference");
    } else if (other->camt_reference->second.str() != doc_->message_id()) {
      continue;
    }
    record.fill_missing(*other);
    return;
  }
  throw RuntimeError("CAMT reference not found");
}

}  // namespace kestrum::sepa
