// What the text key (subfield 34 of :86:) says about a SEPA booking.
#pragma once
#include <string_view>

#include "swift/text.hpp"

namespace kestrum::swift {

// ISO 20022 return reason code of a returned SEPA payment, or empty.
TextView textkey_return_code(long textkey);
// Sequence type of a SEPA direct debit, or empty.
TextView textkey_sequence_type(long textkey);

}  // namespace kestrum::swift
