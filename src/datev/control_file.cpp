// DatevKNE::as_dict: the ED files and the control file EV01 describing them.
#include <string>

#include "datev/fields.hpp"
#include "datev/kne.hpp"
#include "datev/text.hpp"

namespace kestrum::datev {

namespace {

constexpr size_t kRecordSize = 128;

// The version set of the ED file with number n.
std::string version_set(const Settings& s, const DataFile& file, long long n) {
  // Only the first digit of the KNE number is kept; a kne of 4 gives "4".
  const std::string kne = std::to_string(s.kne).substr(0, 1);
  std::string v = "V" + five_digits(n);
  v += file.master_data() ? "13" : "11";
  v += blank_filled(s.dfv, 2);
  v += zero_filled(s.adviserid, 7);
  v += zero_filled(s.clientid, 5);
  v += zero_filled(std::to_string(file.accountingno()), 4);
  v += zero_filled(std::to_string(file.year()), 2);
  if (file.master_data()) {
    v += std::string(16, ' ');
  } else {
    // With no recorded date the range starts on 1 January of the file's year and ends where it
    // starts.
    const kestrum::Date first = file.date_min().value_or(kestrum::Date{file.year(), 1, 1});
    v += "0000" + ddmmyy(first) + ddmmyy(file.date_max().value_or(first));
  }
  v += "001";
  v += blank_filled(s.password, 4);
  // The file's length in blocks, header and final block included.
  v += five_digits(static_cast<long long>(file.length()));
  v += "001 11," + kne + "," + kne + ",----";
  // Pads the set with blanks, or cuts it, to exactly 128 bytes.
  v.resize(kRecordSize, ' ');
  return v;
}

}  // namespace

FileSet DatevKNE::as_dict() const {
  FileSet files;
  std::string versions;
  long long n = 0;
  for (auto& file : files_) {
    // Empty files get no number, so the numbers run without gaps: files of lengths 3, 0 and 5
    // become ED00001 and ED00002.
    if (file->length() == 0) continue;
    ++n;
    files.emplace_back("ED" + five_digits(n), file->read(settings_, product_name()));
    versions += version_set(settings_, *file, n);
  }
  // With no file written there is no control file either.
  if (n == 0) return files;
  std::string header = zero_filled(settings_.mediumid, 3) + "   ";
  header += zero_filled(settings_.adviserid, 7);
  header += blank_filled(settings_.advisername, 9);
  header += " " + five_digits(n) + five_digits(n);
  header.resize(kRecordSize, ' ');
  files.emplace_back("EV01", header + versions);
  return files;
}

}  // namespace kestrum::datev
