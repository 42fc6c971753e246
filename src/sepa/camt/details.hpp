// The transaction-detail reader: the TxDtls elements of one entry turned into
// detail records, one per element, lazily and anew on every pass.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "sepa/camt/amount_rule.hpp"
#include "sepa/model/transaction.hpp"
#include "xml/frozen.hpp"

namespace kestrum::sepa {

// What a detail reader is bound to. `details` is the first TxDtls of the
// entry (missing: nothing to read), `sign` the entry's (-1 debit, 1 credit),
// `base` the entry's record base, whose fields are every record's defaults
// (a record of its own: the entry's record holds this source). `keep_alive`
// holds the parsed document the elements live in.
struct DetailSource {
  std::shared_ptr<const void> keep_alive;
  xml::FrozenElement details;
  int sign = 1;
  TransactionPtr base;
  AmountRule amounts;
};

// Sets the fields of one TxDtls element `tx` over `record`, whose fields are
// the entry's (and the defaults of the detail): the record of a detail
// (`of_batch`), or of an entry with a single detail or none (`tx` missing).
// Without AmtDtls, a detail of a batch takes its own Amt (versions .04 on);
// a single booking keeps the amount booked on its entry.
KESTRUM_API void read_detail(Transaction& record, xml::FrozenElement tx, int sign, const AmountRule& amounts,
                             bool of_batch);

// A pass over the detail records: each call builds the next one, nullptr at
// the end.
KESTRUM_API BatchPass iter_batch(std::shared_ptr<const DetailSource> source);

// The deferred reader of a batch record: `count` details, each start() a new
// pass; nothing is read until a pass asks for a record.
KESTRUM_API std::shared_ptr<const BatchIterator> deferred_reader(DetailSource source, size_t count);
inline std::shared_ptr<const BatchIterator> deferred_reader(std::shared_ptr<const void> keep_alive,
                                                            xml::FrozenElement details, int sign, TransactionPtr base,
                                                            const AmountRule& amounts, size_t count) {
  return deferred_reader(DetailSource{std::move(keep_alive), details, sign, std::move(base), amounts}, count);
}

// The German issuer rule for classification texts such as "NMSC+201+9310+997"
// (SWIFT code, business transaction code, primanota, text key). Applied when
// the issuer is "ZKA" or "DK": a valid text becomes the tuple of four parts;
// a fifth part becomes `info` when the detail has no info text of its own;
// an invalid text stays text and is logged as non-standard.
KESTRUM_API void apply_issuer_rule(Transaction& record, const std::string& classification, const std::string& issuer,
                                   bool has_own_info);

}  // namespace kestrum::sepa
