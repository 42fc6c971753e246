#include "swift/parser.hpp"

#include <string>
#include <utility>

#include "core/exit_gate.hpp"
#include "swift/booking.hpp"
#include "swift/errors.hpp"
#include "swift/purpose.hpp"
#include "swift/values.hpp"

namespace kestrum::swift {

using namespace std::literals;

namespace {

std::string at_line(long line_no) { return " at line " + std::to_string(line_no); }

// Balance value: mark, YYMMDD, currency, amount with decimal comma.
Balance read_balance(TextView value) {
  if (value.empty()) throw IndexError("string index out of range");
  Balance b;
  b.amount = parse_float(slice(value, 10), value[0] == 'D');
  b.currency = slice(value, 7, 10);
  b.date = parse_date(slice(value, 1, 7));
  return b;
}

// Sum value: the first run of digits, three capitals and digits or commas
// anywhere in it, as in 72EUR1234,56.
Sum read_sum(TextView value, bool debit) {
  auto upper = [](char32_t c) { return c >= 'A' && c <= 'Z'; };
  auto amount_char = [](char32_t c) { return c == ',' || decimal_value(c) >= 0; };
  for (size_t i = 0; i < value.size(); ++i) {
    if (decimal_value(value[i]) < 0) continue;
    size_t j = i;
    while (j < value.size() && decimal_value(value[j]) >= 0) ++j;
    if (j + 3 < value.size() && upper(value[j]) && upper(value[j + 1]) && upper(value[j + 2]) &&
        amount_char(value[j + 3])) {
      size_t k = j + 3;
      while (k < value.size() && amount_char(value[k])) ++k;
      Sum s;
      s.count = *pytext::int_text(value.substr(i, j - i));
      s.currency = value.substr(j, 3);
      s.amount = parse_float(value.substr(j + 3, k - j - 3), debit);
      return s;
    }
    i = j;  // every later start inside this run of digits fails the same way
  }
  throw AttributeError("no count, currency and amount in sum value \"" + to_utf8(value) + "\"");
}

using Batch = std::vector<Statement>;

// Hands complete statements to `each`: with recycle set, in batches of some
// thousand bookings, gone after the call and the room of their texts used
// again. The statements after the last batch (all of them without recycle)
// are finish()'s.
class Parser {
 public:
  Parser(const std::function<void(Batch&)>& each, bool recycle) : each_(each), recycle_(recycle) {}

  // The records hold views into the lines: each one is kept in the pool,
  // without its trailing whitespace.
  void text_line(TextView raw) { line(pool_->keep(rstrip(raw))); }

  void bytes_line(std::string_view raw) {
    char32_t* out = pool_->reserve(raw.size());
    line(pool_->commit(rstrip(TextView(out, decode_line(raw, out))).size()));
  }

  Batch finish() {
    if (open_) close({});
    return std::move(done_);
  }

 private:
  void line(TextView line) {
    exit_gate::checkpoint();  // the process's exit waits for one line, not the file
    ++line_no_;
    if (line.empty()) return;
    if (line[0] == ':')
      tag_line(line);
    else
      other_line(line);
  }

  Statement& sheet(TextView field) {
    if (!open_) throw TypeError("field \"" + to_utf8(field) + "\" outside a statement" + at_line(line_no_));
    return sheet_;
  }

  // line: the line being read, which stays.
  void close(TextView line) {
    parse_transactions(sheet_.transactions, *pool_);
    open_ = false;
    last_count_ = sheet_.transactions.size();
    done_.push_back(std::move(sheet_));
    sheet_ = Statement();
    // Each batch costs the caller a turn at the GIL, which other busy
    // threads may hold for a switch interval: not one per statement.
    constexpr size_t BATCH = 10000;  // bookings
    pending_ += last_count_;
    if (recycle_ && pending_ >= BATCH) flush(line);
  }

  void flush(TextView line) {
    if (done_.empty()) return;
    each_(done_);
    done_.clear();
    pending_ = 0;
    if (recycle_) pool_->recycle(line);
  }

  void tag_line(TextView line) {
    size_t colon = line.find(U':', 1);
    if (colon == TextView::npos) throw ValueError("not enough values to unpack (expected 3, got 2)");
    TextView field = line.substr(1, colon - 1), value = line.substr(colon + 1);
    if (field == U"20"sv) {
      if (open_) close(line);
      sheet_.texts = pool_;
      sheet_.order_reference = value;
      // The statements of a file mostly hold about as many bookings as the
      // one before: room for as many spares the copies of growing one by one.
      sheet_.transactions.reserve(last_count_);
      open_ = started_ = true;
    } else if (field == U"21"sv) {
      sheet(field).reference = value;
    } else if (field == U"25"sv) {
      size_t slash = value.find(U'/');
      if (slash == TextView::npos) {
        sheet(field).account = value;
      } else {
        if (value.find(U'/', slash + 1) != TextView::npos) throw ValueError("too many values to unpack (expected 2)");
        Statement& s = sheet(field);
        s.bankcode = value.substr(0, slash);
        s.account = value.substr(slash + 1);
      }
    } else if (field == U"28C"sv || field == U"28"sv) {
      sheet(field).number = value;
    } else if (field == U"60F"sv || field == U"60M"sv) {
      Balance b = read_balance(value);
      sheet(field).balance_open = std::move(b);
    } else if (field == U"62F"sv || field == U"62M"sv) {
      Balance b = read_balance(value);
      sheet(field).balance_close = std::move(b);
    } else if (field == U"64"sv) {
      Balance b = read_balance(value);
      sheet(field).balance_booked = std::move(b);
    } else if (field == U"65"sv) {
      Balance b = read_balance(value);
      sheet(field).balance_noted = std::move(b);
    } else if (field == U"61"sv) {
      Transaction t = parse_booking_line(value, line_no_);
      sheet(field).transactions.push_back(std::move(t));
    } else if (field == U"86"sv) {
      Transaction* last = open_ && !sheet_.transactions.empty() ? &sheet_.transactions.back() : nullptr;
      start_purpose(last, last_field_ == U"61"sv, value, line_no_);
    } else if (field == U"90C"sv || field == U"90D"sv) {
      Sum s = read_sum(value, field == U"90D"sv);
      (field == U"90C"sv ? sheet(field).sum_credits : sheet(field).sum_debits) = std::move(s);
    } else if (field != U"34F"sv && field != U"13"sv && field != U"13D"sv && field != U"90H"sv && field != U"940"sv) {
      throw SWIFTParserError("Unknown MT940 field \"" + to_utf8(field) + "\"" + at_line(line_no_));
    }
    last_field_ = field;
  }

  void other_line(TextView line) {
    if (!open_) {
      // Block headers ending in "{4:" before a statement, trailer blocks after it.
      if (line[0] == '{' && (line.ends_with(U"{4:") || line.back() == '}')) return;
      if (started_) throw SWIFTParserError("Error parsing line " + std::to_string(line_no_));
      throw SWIFTParserError("Seems not to be a MT94x message");
    }
    if (line == U"-"sv || line == U"-}"sv) {
      close(line);
      last_field_ = {};
      return;
    }
    auto& transactions = sheet_.transactions;
    bool in_61 = last_field_ == U"61"sv, in_86 = last_field_ == U"86"sv;
    if (transactions.empty() || !(in_61 || in_86))
      throw SWIFTParserError("Error parsing line " + std::to_string(line_no_));
    continue_booking(transactions.back(), in_86, line, line_no_, *pool_);
  }

  const std::function<void(Batch&)>& each_;
  const bool recycle_;
  std::shared_ptr<TextPool> pool_ = std::make_shared<TextPool>();
  Batch done_;          // closed, not handed over yet
  size_t pending_ = 0;  // their bookings
  Statement sheet_;
  bool open_ = false;      // sheet_ is the open statement
  bool started_ = false;   // a statement was opened
  size_t last_count_ = 0;  // bookings of the statement closed last
  TextView last_field_;    // empty: none (the empty tag is refused)
  long line_no_ = 0;
};

Batch parse_text(TextView text, const std::function<void(Batch&)>& each, bool recycle) {
  // A byte-order mark, as Windows tools write one, is no part of the text.
  if (text.starts_with(U'\uFEFF')) text.remove_prefix(1);
  Parser parser(each, recycle);
  for_each_line(text, is_line_break, [&](TextView line) { parser.text_line(line); });
  return parser.finish();
}

Batch parse_bytes(std::string_view bytes, const std::function<void(Batch&)>& each, bool recycle) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  Parser parser(each, recycle);
  for_each_line(
      bytes, [](char c) { return c == '\n' || c == '\r'; }, [&](std::string_view line) { parser.bytes_line(line); });
  return parser.finish();
}

}  // namespace

std::vector<Statement> parse_mt940(TextView text) { return parse_text(text, {}, false); }

std::vector<Statement> parse_mt940_bytes(std::string_view bytes) { return parse_bytes(bytes, {}, false); }

std::vector<Statement> parse_mt940(TextView text, const std::function<void(const std::vector<Statement>&)>& each) {
  return parse_text(
      text, [&](Batch& batch) { each(batch); }, true);
}

std::vector<Statement> parse_mt940_bytes(std::string_view bytes,
                                         const std::function<void(const std::vector<Statement>&)>& each) {
  return parse_bytes(
      bytes, [&](Batch& batch) { each(batch); }, true);
}

}  // namespace kestrum::swift
