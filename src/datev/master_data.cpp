/*
 * Turns a master-data record into its 20 field sets in output order: three fixed ones, then
 * seventeen optional ones from the table.
 */
#include "datev/master_data.hpp"

#include "datev/fields.hpp"

namespace kestrum::datev {

namespace {

struct FieldSet {
  const char* number;
  const char* keyword;
  // The length is passed to prepare_text, which reads 0 as no cut.
  size_t length;  // 0: no limit
};

// After 101 (the fixed "2"), 102 (account) and 103 (name1), in field-number order.
const FieldSet kOptional[] = {
    {"104", "customerid", 15}, {"106", "postcode", 10}, {"107", "city", 30},        {"108", "street", 36},
    {"109", "title", 1},       {"130", "bankname", 27}, {"132", "bankaccount", 10}, {"133", "bankcode", 8},
    {"203", "name2", 20},      {"500", "vatid", 15},    {"700", "postbox", 10},     {"702", "country", 3},
    {"710", "phone", 20},      {"711", "fax", 20},      {"712", "email", 60},       {"815", "iban", 34},
    {"816", "bic", 11},
};

}  // namespace

std::vector<std::string> master_data_sets(const Record& r) {
  const Value& account = r.at("account");
  const Value& name1 = r.at("name1");
  const Value fixed = Value::of_text("2");
  // The account passes through value_integer, so the text "00123" is written as "123".
  const Value number = Value::of_integer(value_integer(account, "account"));
  std::vector<std::string> sets = {
      field_set("101", &fixed, "101"),
      field_set("102", &number, "account"),
      field_set("103", &name1, "name1", 20),
  };
  // An absent keyword gives an empty string, so the list always has 20 entries.
  for (auto& f : kOptional) sets.push_back(field_set(f.number, r.find(f.keyword), f.keyword, f.length));
  return sets;
}

}  // namespace kestrum::datev
