/*
 * Packs one KNE data file's data sets into blocks. add checks the record's keywords and routes it
 * to master-data sets or add_booking, and both end in write. write passes each set to append,
 * which NUL-pads the open block to 256 bytes and opens a new one when the next set would not fit.
 * On any throw, write restores the earlier block count and fill.
 */
#include "datev/data_file.hpp"

#include "core/errors.hpp"
#include "datev/keywords.hpp"
#include "datev/master_data.hpp"
#include "datev/text.hpp"

namespace kestrum::datev {

DataFile::DataFile(int year, long long accountingno, std::string_view inputinfo)
    : year_(year), accountingno_(accountingno), inputinfo_(first_chars(inputinfo, 16)) {
  if (accountingno < 1 || (accountingno > 69 && accountingno != kMasterData)) throw ValueError("invalid accountingno");
}

// An empty first block means nothing is written; otherwise it counts data blocks plus header and
// final block, so 3 data blocks give 5.
size_t DataFile::length() const { return blocks_.front().empty() ? 0 : blocks_.size() + 2; }

void DataFile::add(const Record& record) {
  check_keywords(master_data() ? RecordType::Core : RecordType::Account, record);
  if (master_data())
    write(master_data_sets(record));
  else
    add_booking(record);
}

void DataFile::append(const std::string& ds) {
  if (ds.empty()) return;
  if (ds.size() > kBlockData || (ds.back() != 'y' && ds != "z")) throw ValueError("invalid data set");
  if (blocks_.back().size() + ds.size() > kBlockData) {
    if (length() >= kMaxBlocks) throw RuntimeError("max number of blocks exceeded");
    blocks_.back().resize(kBlockSize, '\0');
    blocks_.emplace_back();
  }
  blocks_.back() += ds;
}

void DataFile::write(const std::vector<std::string>& data_sets) {
  // Blocks are only ever filled up and appended, so the state before the
  // call is the block count and the fill of the open block.
  size_t count = blocks_.size(), fill = blocks_.back().size();
  try {
    for (auto& ds : data_sets) append(ds);
  } catch (...) {
    blocks_.resize(count);
    // The last block is now the one that was open before the call; this also drops any NUL padding
    // it got.
    blocks_.back().resize(fill);
    throw;
  }
}

}  // namespace kestrum::datev
