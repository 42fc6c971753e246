/*
 * Looks a numeric text key up in one of two fixed tables: return codes for keys 901 to 933 and
 * sequence types for 991 to 994. Any key that is not listed gives an empty view. Every listed
 * value is non-empty, so callers can read empty as no match; for example, 929 and 950 give empty
 * from both lookups.
 */
#include "swift/textkeys.hpp"

#include <map>

namespace kestrum::swift {

namespace {

// TEXTKEY_RETURN_CODES: 901 to 933; 929 has no code.
const std::map<long, TextView> TEXTKEY_RETURN_CODES = {
    {901, U"AC01"}, {902, U"AC04"}, {903, U"AC06"}, {904, U"AG01"}, {905, U"AG02"}, {906, U"AM04"}, {907, U"AM05"},
    {908, U"BE04"}, {909, U"MD01"}, {910, U"MD02"}, {911, U"FF01"}, {912, U"MD06"}, {913, U"MD07"}, {914, U"NARR"},
    {915, U"RC01"}, {916, U"TM01"}, {917, U"RR04"}, {918, U"SL01"}, {919, U"FOCR"}, {920, U"DUPL"}, {921, U"TECH"},
    {922, U"FRAD"}, {923, U"AGNT"}, {924, U"CURR"}, {925, U"CUST"}, {926, U"CUTA"}, {927, U"UPAY"}, {928, U"BE05"},
    {930, U"AC13"}, {931, U"FF05"}, {932, U"DNOR"}, {933, U"CNOR"},
};

// TEXTKEY_SEQUENCE_TYPES
const std::map<long, TextView> TEXTKEY_SEQUENCE_TYPES = {
    {991, U"FRST"},
    {992, U"RCUR"},
    {993, U"OOFF"},
    {994, U"FNAL"},
};

TextView lookup(const std::map<long, TextView>& table, long key) {
  auto it = table.find(key);
  // The views point at string literals, so they stay valid for the whole program, independent of
  // any TextPool.
  return it == table.end() ? TextView() : it->second;
}

}  // namespace

TextView textkey_return_code(long textkey) { return lookup(TEXTKEY_RETURN_CODES, textkey); }
TextView textkey_sequence_type(long textkey) { return lookup(TEXTKEY_SEQUENCE_TYPES, textkey); }

}  // namespace kestrum::swift
