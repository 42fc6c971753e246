// The finished ED file of a data file: header block, data blocks, final block.
#include <string>

#include "core/exit_gate.hpp"
#include "datev/data_file.hpp"
#include "datev/fields.hpp"
#include "datev/text.hpp"

namespace kestrum::datev {

namespace {

// The exit gate is reached once every 4096 blocks, including before the first.
constexpr size_t kBlocksPerCheckpoint = 4096;

// Rounds the size up to a multiple of kBlockSize with NUL bytes. An aligned size is left as it is,
// and a size of 1 grows to one full block.
void pad(std::string& block) { block.resize(((block.size() + kBlockSize - 1) / kBlockSize) * kBlockSize, '\0'); }

}  // namespace

std::string DataFile::read(const Settings& s, std::string_view product) const {
  if (length() == 0) return {};
  const std::string kne = std::to_string(s.kne).substr(0, 1);

  std::string header =
      "\x1D\x18"
      "1";
  header += zero_filled(s.mediumid, 3);
  header += master_data() ? "13" : "11";
  header += blank_filled(s.dfv, 2);
  header += zero_filled(s.adviserid, 7);
  header += zero_filled(s.clientid, 5);
  // zero_filled keeps the last digits: accounting number 12345 becomes "2345", and year 2024
  // becomes "24".
  header += zero_filled(std::to_string(accountingno_), 4);
  header += zero_filled(std::to_string(year_), 2);
  if (!master_data()) {
    // With no booking dates recorded, both ends of the date range fall back to 1 January of the
    // file's year.
    const kestrum::Date first = date_min_.value_or(kestrum::Date{year_, 1, 1});
    const kestrum::Date last = date_max_.value_or(first);
    header += ddmmyy(first) + ddmmyy(last) + "001";
  }
  header += blank_filled(s.password, 4);
  header += blank_filled(product, 16);
  header += blank_filled(inputinfo_, 16);
  header += "y";
  header += master_data() ? '\xB6' : '\xB5';
  header += "1," + kne + "," + kne +
            ",----\x1C"
            "y";

  std::string out;
  out.reserve(length() * kBlockSize);
  out += header;
  pad(out);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // A fork or the process's exit waits for some blocks, not the file.
    if (i % kBlocksPerCheckpoint == 0) exit_gate::checkpoint();
    out += blocks_[i];
  }
  // Aligns the data so that the final block starts on a block boundary.
  pad(out);

  std::string final_block;
  // The sign of the total picks "w" or "x".
  if (!master_data()) final_block = (total_.negative() ? "w" : "x") + total_.digits() + "y";
  final_block += "z";
  // The final block is exactly one block long.
  final_block.resize(kBlockSize, '\0');
  out += final_block;
  return out;
}

}  // namespace kestrum::datev
