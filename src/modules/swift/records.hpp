// The statement records of the core as the Python objects callers receive:
// dictionaries in the records' key order, Decimal amounts, dates.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "swift/records.hpp"

namespace kestrum::swift_module {

class Builder;

// The records of one call, built batch by batch as the parse hands
// statements over. Needs the GIL throughout.
class Records {
 public:
  Records();
  ~Records();
  void add(const std::vector<kestrum::swift::Statement>& statements);
  pybind11::list take() { return std::move(out_); }

 private:
  std::unique_ptr<Builder> builder_;  // shares repeated texts and dates between statements
  pybind11::list out_;
};

// Makes what every record uses (key texts, the Decimal class), once: called
// by the module's set-up.
void prepare_records();

}  // namespace kestrum::swift_module
