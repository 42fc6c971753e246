// The zip archive reader on archives of the shapes banks send and on ones
// with several end records: the cost of finding the end record and opening
// the archive, which small archives pay on every download.
//
//   scripts/dev-build.sh NAME bench_zip_archive && build/dev-NAME/bench_zip_archive [SECONDS]
//
// Prints, for each archive, the best time of one extract_zip call in
// microseconds (calls repeated for about SECONDS each, 0.5 by default; at
// least one), its size and what was read: a 162-byte archive of one stored
// member, the same with a 60,000-byte comment, one stored member of 100,000
// bytes, 10,000 one-byte members whose end record is written 1,000 times
// (refused: the last record does not follow its central directory), and the
// same members whose directory and end record are written twice (read from
// the last, the only one libzip is shown). The archives are made here, laid
// out as a writer lays them out.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/keys/errors.hpp"
#include "ebics/keys/zip_archive.hpp"

namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The stored members and their central directory.
std::pair<std::string, std::string> stored_parts(const Members& members) {
  std::string local, central;
  for (const auto& [name, data] : members) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::uint64_t offset = local.size();
    put(local, 0x04034b50, 4);
    put(local, 20, 2), put(local, 0, 2), put(local, 0, 2), put(local, 0, 2), put(local, 0x21, 2);
    put(local, crc, 4), put(local, data.size(), 4), put(local, data.size(), 4);
    put(local, name.size(), 2), put(local, 0, 2);
    local += name;
    local += data;
    put(central, 0x02014b50, 4);
    put(central, 20, 2), put(central, 20, 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0x21, 2), put(central, crc, 4), put(central, data.size(), 4), put(central, data.size(), 4);
    put(central, name.size(), 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 4), put(central, offset, 4);
    central += name;
  }
  return {local, central};
}

std::string end_record(size_t members, size_t directory_size, size_t directory_offset, std::string_view comment = {}) {
  std::string out;
  put(out, 0x06054b50, 4);
  put(out, 0, 2), put(out, 0, 2), put(out, members, 2), put(out, members, 2);
  put(out, directory_size, 4), put(out, directory_offset, 4), put(out, comment.size(), 2);
  return out += comment;
}

std::string stored_zip(const Members& members, std::string_view comment = {}) {
  auto [local, central] = stored_parts(members);
  return local + central + end_record(members.size(), central.size(), local.size(), comment);
}

std::string pseudo_random(size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// The number of members read, or -1 when the archive is refused.
long read(const std::string& archive) {
  try {
    return static_cast<long>(kestrum::ebics::extract_zip(archive).size());
  } catch (const kestrum::ebics::BadZipFile&) { return -1; }
}

// The best time of one call, in microseconds.
double best_us(const std::string& archive, double seconds) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  do {
    auto start = Clock::now();
    read(archive);
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  } while (Clock::now() < until);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const Members small = {{"a.xml", std::string(54, 'x')}};
  Members many;
  for (int i = 0; i < 10000; ++i) many.push_back({"m" + std::to_string(i), "x"});
  std::string repeated = stored_zip(many);
  const std::string record = repeated.substr(repeated.size() - 22);
  for (int i = 1; i < 1000; ++i) repeated += record;
  // The directory and its end record written again after the first pair, as
  // appending writers do: two records, the last read.
  auto [local, central] = stored_parts(many);
  std::string appended = local + central + end_record(many.size(), central.size(), local.size());
  appended += central + end_record(many.size(), central.size(), appended.size());

  const std::pair<const char*, std::string> archives[] = {
      {"162 bytes", stored_zip(small)},
      {"60,000-byte comment", stored_zip(small, std::string(60000, 'c'))},
      {"stored member of 100,000 bytes", stored_zip({{"a.bin", pseudo_random(100000)}})},
      {"end record 1,000 times", repeated},
      {"directory written twice", appended},
  };
  for (const auto& [name, archive] : archives) {
    long members = read(archive);
    std::printf("%-32s %10.1f us  (%zu bytes, %s)\n", name, best_us(archive, seconds), archive.size(),
                members < 0 ? "refused" : (std::to_string(members) + (members == 1 ? " member" : " members")).c_str());
  }
  return 0;
}
