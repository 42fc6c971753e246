// The keywords of the two record types and what each accepts.
#pragma once
#include <string_view>
#include <vector>

#include "datev/record.hpp"

namespace kestrum::datev {

enum class RecordType { Account, Core };  // bookings, master data

// What a keyword accepts; the Python boundary turns this into its argument check.
enum Accept : unsigned {
  kText = 1,
  kInteger = 2,
  kFloat = 4,
  kDate = 8,
  kDateTime = 16,
  kTitle = 32,  // one of the title codes 1 to 7
  kNone = 64,
};

struct Keyword {
  const char* name;
  unsigned accepts;
  const char* meaning;
};

// In order of definition.
const std::vector<Keyword>& keywords(RecordType type);

// TypeError "unexpected keyword arguments: %s" naming every keyword of the
// record that the type does not know.
void check_keywords(RecordType type, const Record& record);

}  // namespace kestrum::datev
