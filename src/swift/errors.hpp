// The error kinds of the statement parser beyond the library's common ones.
#pragma once
#include "core/errors.hpp"

namespace kestrum::swift {

// Input the parser cannot place: an unknown tag, a stray or misplaced line.
KESTRUM_ERROR_KIND(SWIFTParserError)

// An amount that is not a decimal number; reaches Python as
// decimal.InvalidOperation, like a failed Decimal() conversion.
KESTRUM_ERROR_KIND(InvalidOperation)

}  // namespace kestrum::swift
