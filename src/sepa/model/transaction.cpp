#include "sepa/model/transaction.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sepa/model/account.hpp"

namespace kestrum::sepa {

namespace {

// Whether a field holds none, for the fill rule. The empty tuples and false
// are values.
bool is_none(const Text& v) { return !v; }
template <class T>
bool is_none(const std::optional<T>& v) {
  return !v;
}
template <class T>
bool is_none(const std::shared_ptr<T>& v) {
  return !v;
}
bool is_none(const Classification& v) { return std::holds_alternative<std::monostate>(v); }
bool is_none(const TextList&) { return false; }
bool is_none(bool) { return false; }

std::optional<std::string> plain(const Text& t) { return t.str(); }

// A record and the first part of its arena in one allocation: most records'
// texts fit, so making one costs one allocation and freeing it one free.
// The block stays within the sizes that malloc keeps per thread for reuse
// (up to 1032 bytes): a record freed is taken again by the next one, never
// merged into the free memory around it.
struct OwnRecord {
  static constexpr std::size_t kInline = 304;
  alignas(std::max_align_t) std::byte buffer[kInline];
  TextArena texts{buffer, kInline};
  Transaction record{texts};
};

}  // namespace

Text TextArena::keep(std::string_view text) {
  if (text.empty()) return Text("", 0);
  if (text.size() > UINT32_MAX) throw std::length_error("text too long for a record");
  auto* bytes = static_cast<char*>(memory_.allocate(text.size(), 1));
  std::memcpy(bytes, text.data(), text.size());
  return Text(bytes, text.size());
}

std::span<Text> TextArena::lines(std::size_t n) {
  if (n == 0) return {};
  auto* first = static_cast<Text*>(memory_.allocate(n * sizeof(Text), alignof(Text)));
  for (std::size_t i = 0; i < n; ++i) new (first + i) Text();
  return {first, n};
}

const TransactionField& Transaction::field(std::string_view keyword) {
  std::string name;
  if (keyword.substr(0, 2) == "__")
    name = "_SEPATransaction" + std::string(keyword);  // class-private name
  else if (keyword.substr(0, 1) == "_")
    name = keyword;
  else
    name = "_" + std::string(keyword);
  for (const TransactionField& f : kTransactionFields)
    if (f.attribute == name) return f;
  throw AttributeError("SEPATransaction has no attribute '" + name + "'");
}

void Transaction::check() const {
  if (!amount) throw std::logic_error("SEPATransaction created without amount");
}

std::shared_ptr<Account> Transaction::get_account() {
  if (account) return account;
  Account::IbanArg id = std::string(iban.value_or(""));
  if (bic.non_empty()) id = Account::IbanPair{std::string(iban.value_or("")), std::string(*bic)};
  auto built = Account::create(id, name.value_or(""), plain(country));
  built->set_ultimate_name(ultimate_name ? std::optional<std::string_view>(*ultimate_name) : std::nullopt);
  // Kept only now: an account whose ultimate name was refused is not
  // handed out later as if it were complete.
  account = built;
  return account;
}

BatchPass Transaction::details() const {
  if (!iter_batch || !iter_batch->start) return [] { return TransactionPtr(); };
  return iter_batch->start();
}

namespace {

// A field's value made this record's own: texts copied into its arena.
Text own(Transaction& t, const Text& v) { return t.keep(v); }
TextList own(Transaction& t, const TextList& v) {
  std::span<Text> out = t.lines(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = t.keep(v[i]);
  return out;
}
Classification own(Transaction& t, const Classification& v) {
  if (const auto* text = std::get_if<Text>(&v)) return t.keep(*text);
  if (const auto* parts = std::get_if<std::array<Text, 4>>(&v)) {
    std::array<Text, 4> out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = t.keep((*parts)[i]);
    return out;
  }
  return {};
}
std::optional<TextPair> own(Transaction& t, const std::optional<TextPair>& v) {
  if (!v) return std::nullopt;
  return TextPair{t.keep(v->first), t.keep(v->second)};
}
template <class T>
const T& own(Transaction&, const T& v) {
  return v;
}

}  // namespace

void Transaction::assign(const Transaction& o) {
  for (const TransactionField& f : kTransactionFields)
    std::visit([&](auto member) { this->*member = own(*this, o.*member); }, f.member);
}

void Transaction::fill_missing(const Transaction& o) {
  for (const TransactionField& f : kTransactionFields) {
    if (f.fill == Fill::never) continue;
    std::visit(
        [&](auto member) {
          if (f.fill == Fill::always || is_none(this->*member)) this->*member = own(*this, o.*member);
        },
        f.member);
  }
}

static_assert(sizeof(OwnRecord) + 2 * sizeof(void*) <= 1032, "a record block within malloc's per-thread cache");

TransactionPtr new_record() {
  auto block = std::make_shared<OwnRecord>();
  Transaction* record = &block->record;
  return TransactionPtr(std::move(block), record);
}

TransactionPtr new_record(const Transaction& base) {
  TransactionPtr record = new_record();
  record->assign(base);
  return record;
}

// The first chunk holds some dozens of records; the arena doubles from there.
RecordStore::RecordStore() : texts_(std::size_t{64} << 10) {}

std::shared_ptr<RecordStore> RecordStore::create() { return std::shared_ptr<RecordStore>(new RecordStore()); }

RecordStore::~RecordStore() {
  for (Transaction* t : records_) t->~Transaction();
}

TransactionPtr RecordStore::make() {
  void* place = texts_.allocate(sizeof(Transaction), alignof(Transaction));
  Transaction* record = new (place) Transaction(texts_);
  try {
    records_.push_back(record);
  } catch (...) {
    record->~Transaction();
    throw;
  }
  return TransactionPtr(shared_from_this(), record);
}

}  // namespace kestrum::sepa
