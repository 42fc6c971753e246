#include "swift/purpose.hpp"

#include <array>
#include <string>

#include "core/log.hpp"
#include "swift/textkeys.hpp"

namespace kestrum::swift {

namespace {

const std::array<TextView, 20> SEPA_KEYWORDS = {
    U"EREF", U"KREF", U"MREF", U"CRED", U"DEBT", U"COAM", U"OAMT", U"SVWZ", U"ABWA", U"ABWE",
    U"IBAN", U"BIC",  U"PURP", U"MDAT", U"SQTP", U"ORCR", U"ORMR", U"DDAT", U"BREF", U"RREF",
};

bool is_keyword(TextView head) {
  for (TextView k : SEPA_KEYWORDS)
    if (k == head) return true;
  return false;
}

// The value of an id of two ASCII digits, else -1.
int numeric_id(TextView id) {
  if (id.size() != 2 || id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') return -1;
  return static_cast<int>((id[0] - '0') * 10 + (id[1] - '0'));
}

// Subfields of the structured form: "?" (or whatever the fourth character
// is) followed by a two-digit id and its text.
void read_subfields(Transaction& t, TextView joined, TextPool& pool) {
  char32_t sep = joined[3];
  size_t at = joined.find(sep);
  while (at != TextView::npos) {
    size_t next = joined.find(sep, at + 1);
    TextView piece = joined.substr(at + 1, next == TextView::npos ? TextView::npos : next - at - 1);
    at = next;
    TextView id = slice(piece, 0, 2), text = slice(piece, 2);
    switch (int number = numeric_id(id)) {
      case 0: t.booking_text = text; continue;
      case 10: t.primanota = text; continue;
      case 30: t.bankcode = text; continue;
      case 31: t.account = text; continue;
      case 32:
      case 33: t.name.push_back(text); continue;
      case 34: {
        auto key = pytext::int_text(text);
        if (!key) throw pytext::invalid_int(text);
        t.textkey = *key;
        continue;
      }
      case 38: t.iban = text; continue;
      default:
        if ((number >= 20 && number <= 29) || (number >= 60 && number <= 63)) {
          t.purpose.push_back(text);
          continue;
        }
    }
    // Any other id: digits of any script name a subfield, the rest is text.
    if (all_digits(id)) {
      t.subfields.set(id, text);
    } else {
      log::debug("kestrum.swift", "Added invalid structured field \"%s\" to purpose", {to_utf8(id)});
      TextView glued(piece.data() - 1, piece.size() + 1);  // the piece with its separator
      if (t.purpose.empty())
        t.purpose.push_back(glued);
      else
        t.purpose.back() = pool.join(t.purpose.back(), glued);
    }
  }
}

void read_sepa_keywords(Transaction& t, TextPool& pool) {
  // Lines after a keyword line continue its value; the purpose lines stay.
  TextView last;
  for (TextView line : t.purpose) {
    size_t plus = line.find(U'+');
    TextView head = line.substr(0, plus);
    if (plus != TextView::npos && plus + 1 < line.size() && is_keyword(head)) {
      t.sepa.set(head, line.substr(plus + 1));
      last = head;
    } else if (!last.empty()) {
      TextView* value = t.sepa.find(last);
      *value = pool.join(*value, line);
    }
  }
}

void read_textkey(Transaction& t) {
  // Only the codes of the tables matter; longer texts are no table key.
  if (!t.textkey || t.textkey->size() > 4) return;
  long key = std::stol(*t.textkey);
  if (auto code = textkey_return_code(key); !code.empty()) {
    t.sepa.set(U"_RTCD", code);
  } else if (auto type = textkey_sequence_type(key); !type.empty()) {
    const TextView* have = t.sepa.find(U"SQTP");
    if (have == nullptr || have->empty()) t.sepa.set(U"SQTP", type);
  }
}

void decode(Transaction& t, TextPool& pool) {
  std::vector<TextView> lines = std::move(t.collected);
  t.collected.clear();
  // A booking without :86: is valid MT940: no transaction code, no purpose.
  if (lines.empty()) return;
  auto lines_from = [&](size_t skip) {  // the lines, the first one shortened by skip
    t.purpose.reserve(lines.size());
    t.purpose.push_back(slice(lines[0], skip));
    t.purpose.insert(t.purpose.end(), lines.begin() + 1, lines.end());
  };
  TextView code = slice(lines[0], 0, 3);
  if (!all_digits(code)) {
    t.gvcode = U"999";
    lines_from(0);
  } else if (code[0] == '9') {
    t.gvcode = code;
    lines_from(3);
  } else {
    t.gvcode = code;
    // Subfields may run over a line break: read the lines as one text (the
    // lines lie one after the other in the pool, so this rarely copies). A
    // code with nothing behind it has no subfields.
    TextView all;
    for (TextView line : lines) all = pool.join(all, line);
    if (all.size() > 3) read_subfields(t, all, pool);
  }
  read_sepa_keywords(t, pool);
  read_textkey(t);
}

}  // namespace

void parse_transactions(std::vector<Transaction>& transactions, TextPool& pool) {
  for (Transaction& t : transactions) decode(t, pool);
}

}  // namespace kestrum::swift
