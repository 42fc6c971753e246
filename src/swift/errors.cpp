/*
 * Defines the out-of-line destructors of the parser's two error kinds.
 */
#include "swift/errors.hpp"

namespace kestrum::swift {

SWIFTParserError::~SWIFTParserError() = default;
InvalidOperation::~InvalidOperation() = default;

}  // namespace kestrum::swift
