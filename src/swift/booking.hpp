// The lines of one booking: the :61: statement line, the lines that continue
// it, and the :86: field gathered for the purpose decoder.
#pragma once
#include "swift/records.hpp"

namespace kestrum::swift {

// Decomposes a :61: value into a new booking; line_no names the line in errors.
Transaction parse_booking_line(TextView value, long line_no);

// Starts the :86: field of the last booking; only directly after its :61:.
void start_purpose(Transaction* last, bool after_61, TextView value, long line_no);

// A line without a tag inside a booking: supplementary details of :61:
// (free text, or "/"-separated pairs with OCMT and CHGS) or a further line
// of :86:. Texts put together go to pool.
void continue_booking(Transaction& booking, bool in_86, TextView line, long line_no, TextPool& pool);

}  // namespace kestrum::swift
