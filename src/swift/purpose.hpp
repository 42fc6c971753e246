// The purpose field (:86:) of a booking: business transaction code,
// numbered subfields of the German structured form, text key, SEPA keywords.
#pragma once
#include <vector>

#include "swift/records.hpp"

namespace kestrum::swift {

// Decodes the gathered :86: lines of every booking of a closed statement;
// texts it puts together go to pool.
void parse_transactions(std::vector<Transaction>& transactions, TextPool& pool);

}  // namespace kestrum::swift
