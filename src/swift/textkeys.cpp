#include "swift/textkeys.hpp"

#include <map>

namespace kestrum::swift {

namespace {

// TEXTKEY_RETURN_CODES: 901 to 933; 929 has no code.
const std::map<long, std::string_view> TEXTKEY_RETURN_CODES = {
    {901, "AC01"}, {902, "AC04"}, {903, "AC06"}, {904, "AG01"}, {905, "AG02"}, {906, "AM04"},
    {907, "AM05"}, {908, "BE04"}, {909, "MD01"}, {910, "MD02"}, {911, "FF01"}, {912, "MD06"},
    {913, "MD07"}, {914, "NARR"}, {915, "RC01"}, {916, "TM01"}, {917, "RR04"}, {918, "SL01"},
    {919, "FOCR"}, {920, "DUPL"}, {921, "TECH"}, {922, "FRAD"}, {923, "AGNT"}, {924, "CURR"},
    {925, "CUST"}, {926, "CUTA"}, {927, "UPAY"}, {928, "BE05"}, {930, "AC13"}, {931, "FF05"},
    {932, "DNOR"}, {933, "CNOR"},
};

// TEXTKEY_SEQUENCE_TYPES
const std::map<long, std::string_view> TEXTKEY_SEQUENCE_TYPES = {
    {991, "FRST"}, {992, "RCUR"}, {993, "OOFF"}, {994, "FNAL"},
};

std::string_view lookup(const std::map<long, std::string_view>& table, long key) {
  auto it = table.find(key);
  return it == table.end() ? std::string_view() : it->second;
}

}  // namespace

std::string_view textkey_return_code(long textkey) { return lookup(TEXTKEY_RETURN_CODES, textkey); }
std::string_view textkey_sequence_type(long textkey) { return lookup(TEXTKEY_SEQUENCE_TYPES, textkey); }

}  // namespace kestrum::swift
