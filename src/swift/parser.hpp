// parse_mt940: SWIFT MT940 statements and MT942 interim reports, as text or
// bytes, into statement records with their bookings. The first failure ends
// the call; nothing read before it is returned.
#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "swift/records.hpp"

namespace kestrum::swift {

std::vector<Statement> parse_mt940(TextView text);
// Bytes: split at CR, LF and CR LF, each line read as UTF-8, or as Latin-1
// when it is not valid UTF-8.
std::vector<Statement> parse_mt940_bytes(std::string_view bytes);

// The same, handing complete statements to `each` in batches of some
// thousand bookings, in their order, instead of keeping them all: the
// statements and their texts live only for that call. The statements after
// the last batch (all of a short file) are returned instead, so that a
// caller working without the GIL makes them into records once it has the
// GIL back, rather than taking it once more for them. An exception from
// `each` ends the parse.
std::vector<Statement> parse_mt940(TextView text, const std::function<void(const std::vector<Statement>&)>& each);
std::vector<Statement> parse_mt940_bytes(std::string_view bytes,
                                         const std::function<void(const std::vector<Statement>&)>& each);

}  // namespace kestrum::swift
