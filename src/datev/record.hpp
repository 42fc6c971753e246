// One record as the caller hands it to the export: its keywords with their
// values, in the caller's order.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.hpp"

namespace kestrum::datev {

struct Value {
  enum class Kind {
    None,     // given as none: the field counts as absent
    Text,     // UTF-8 text
    Integer,  // a whole number, kept as its canonical decimal text
    Number,   // a floating-point number
    Date,     // a date (the time of a date-time plays no part in the file)
    Other,    // anything else; only ever refused
  };
  Kind kind = Kind::None;
  std::string text;
  double number = 0;
  kestrum::Date date;

  static Value none() { return {}; }
  static Value of_text(std::string s) { return make(Kind::Text, std::move(s)); }
  static Value of_integer(std::string decimal) { return make(Kind::Integer, std::move(decimal)); }
  static Value of_number(double d) {
    Value v = make(Kind::Number);
    v.number = d;
    return v;
  }
  static Value of_date(kestrum::Date d) {
    Value v = make(Kind::Date);
    v.date = d;
    return v;
  }
  static Value other() { return make(Kind::Other); }

 private:
  static Value make(Kind kind, std::string text = {}) {
    Value v;
    v.kind = kind;
    v.text = std::move(text);
    return v;
  }
};

class Record {
 public:
  using Field = std::pair<std::string, Value>;

  void set(std::string name, Value value);
  // The value of a keyword, or nullptr when it was not given.
  const Value* find(std::string_view name) const;
  // The value of a required keyword; KeyError naming it when absent.
  const Value& at(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace kestrum::datev
