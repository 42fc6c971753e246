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

bool is_purpose_id(TextView id) {
  return (id >= TextView(U"20") && id <= TextView(U"29")) || (id >= TextView(U"60") && id <= TextView(U"63"));
}

// Subfields of the structured form: "?" (or whatever the fourth character
// is) followed by a two-digit id and its text.
void read_subfields(Transaction& t, TextView joined) {
  char32_t sep = joined[3];
  size_t at = joined.find(sep);
  while (at != TextView::npos) {
    size_t next = joined.find(sep, at + 1);
    TextView piece = joined.substr(at + 1, next == TextView::npos ? TextView::npos : next - at - 1);
    at = next;
    TextView id = slice(piece, 0, 2), text = slice(piece, 2);
    if (id == U"00") {
      t.booking_text = Text(text);
    } else if (id == U"10") {
      t.primanota = Text(text);
    } else if (is_purpose_id(id)) {
      t.purpose.emplace_back(text);
    } else if (id == U"30") {
      t.bankcode = Text(text);
    } else if (id == U"31") {
      t.account = Text(text);
    } else if (id == U"32" || id == U"33") {
      t.name.emplace_back(text);
    } else if (id == U"34") {
      auto key = parse_int(text);
      if (!key) throw ValueError("invalid literal for int() with base 10: " + quoted(text));
      t.textkey = *key;
    } else if (id == U"38") {
      t.iban = Text(text);
    } else if (all_digits(id)) {
      t.subfields.set(id, text);
    } else {
      log::debug("kestrum.swift", "Added invalid structured field \"%s\" to purpose", {to_utf8(id)});
      Text glued(1, sep);
      glued += id;
      glued += text;
      if (t.purpose.empty()) t.purpose.push_back(std::move(glued));
      else t.purpose.back() += glued;
    }
  }
}

void read_sepa_keywords(Transaction& t) {
  // Lines after a keyword line continue its value; the purpose lines stay.
  TextView last;
  for (const Text& line : t.purpose) {
    size_t plus = line.find(U'+');
    TextView head = TextView(line).substr(0, plus);
    if (plus != Text::npos && plus + 1 < line.size() && is_keyword(head)) {
      t.sepa.set(head, TextView(line).substr(plus + 1));
      last = head;
    } else if (!last.empty()) {
      *t.sepa.find(last) += line;
    }
  }
}

void read_textkey(Transaction& t) {
  // Only the codes of the tables matter; longer texts are no table key.
  if (!t.textkey || t.textkey->size() > 4) return;
  long key = std::stol(*t.textkey);
  if (auto code = textkey_return_code(key); !code.empty()) {
    t.sepa.set(U"_RTCD", from_ascii(code));
  } else if (auto type = textkey_sequence_type(key); !type.empty()) {
    const Text* have = t.sepa.find(U"SQTP");
    if (have == nullptr || have->empty()) t.sepa.set(U"SQTP", from_ascii(type));
  }
}

void decode(Transaction& t) {
  Text collected = std::move(t.collected);
  std::vector<size_t> ends = std::move(t.collected_ends);
  t.collected.clear();
  t.collected_ends.clear();
  // A booking without :86: is valid MT940: no transaction code, no purpose.
  if (ends.empty()) return;
  TextView all(collected);
  auto lines_from = [&](size_t skip) {  // the lines, the first one shortened by skip
    t.purpose.emplace_back(slice(all, std::min(skip, ends[0]), ends[0]));
    for (size_t k = 1; k < ends.size(); ++k) t.purpose.emplace_back(slice(all, ends[k - 1], ends[k]));
  };
  Text code(slice(all, 0, std::min<size_t>(3, ends[0])));
  if (!all_digits(code)) {
    t.gvcode = U"999";
    lines_from(0);
  } else if (code[0] == '9') {
    t.gvcode = code;
    lines_from(3);
  } else {
    t.gvcode = code;
    // Subfields may run over a line break: read the lines as one text. A
    // code with nothing behind it has no subfields.
    if (all.size() > 3) read_subfields(t, all);
  }
  read_sepa_keywords(t);
  read_textkey(t);
}

}  // namespace

void parse_transactions(std::vector<Transaction>& transactions) {
  for (Transaction& t : transactions) decode(t);
}

}  // namespace kestrum::swift
