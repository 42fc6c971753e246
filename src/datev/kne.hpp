// DatevKNE: the DATEV KNE file set of one adviser and one client.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "datev/data_file.hpp"
#include "datev/record.hpp"

namespace kestrum::datev {

// "PyKestrum <version>", written into every header record.
const std::string& product_name();

inline constexpr size_t kMaxDataFiles = 99999;

// File name to contents, in the order the files are written.
using FileSet = std::vector<std::pair<std::string, std::string>>;

class DatevKNE {
 public:
  // The ids are decimal texts of whole numbers (read as Python's int()
  // reads text); ValueError "max length of <name> exceeded" past a limit.
  DatevKNE(std::string_view adviserid, std::string_view advisername, std::string_view clientid,
           std::string_view dfv = {}, int kne = 4, std::string_view mediumid = "1", std::string_view password = {});
  DatevKNE(const DatevKNE&) = delete;
  DatevKNE& operator=(const DatevKNE&) = delete;

  const std::string& adviserid() const { return settings_.adviserid; }
  const std::string& advisername() const { return settings_.advisername; }
  const std::string& clientid() const { return settings_.clientid; }
  const std::string& dfv() const { return settings_.dfv; }
  int kne() const { return settings_.kne; }
  const std::string& mediumid() const { return settings_.mediumid; }
  // Written into the files as the format requires; never logged or printed.
  const std::string& password() const { return settings_.password; }

  // Routes one booking (it has `amount`) or master-data record (it has
  // `account`) to the data file of its year, accounting number and input
  // info. A refused record changes nothing.
  void add(std::string_view inputinfo, std::optional<long long> accountingno, Record data);

  // The control file "EV01" and one "ED%05i" file per data file that holds
  // data sets; empty when there are none.
  FileSet as_dict() const;

  // Writes the file set to a zip archive (path ending in .zip, any case) or a
  // folder. OSError EEXIST "path already exists" naming path for an existing
  // file or a folder with entries, also one that appears during the save.
  void save(const std::string& path) const;

  // The number of data files.
  size_t data_file_count() const { return files_.size(); }

 private:
  using Key = std::tuple<int, long long, std::string>;

  Settings settings_;
  std::vector<std::unique_ptr<DataFile>> files_;
  std::map<Key, DataFile*> index_;
};

}  // namespace kestrum::datev
