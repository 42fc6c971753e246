#include "ebics/keys/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/exit_gate.hpp"
#include "core/handle.hpp"
#include "core/slices.hpp"
#include "ebics/keys/errors.hpp"

namespace kestrum::ebics {

BadZipFile::~BadZipFile() = default;

namespace {

// A member's first piece: its declared size and one byte, but no more than
// this, so that neither a size the directory only claims nor thousands of
// small members reserve much.
constexpr size_t kFirstMemberPiece = size_t(1) << 20;

// Reads a member in blocks, its room bounded by the declared size: libzip
// refuses a stored member of another size but not a compressed one that
// ends short, so both ways are checked here. A block is a slice at most,
// with a checkpoint after it: a fork or the process's exit waits for one.
Inflated read_member(zip_file_t* file, const std::string& name, zip_uint64_t declared) {
  Inflated out;
  for (;;) {
    std::span<char> room = out.room(kFirstMemberPiece, declared);
    zip_int64_t n = zip_fread(file, room.data(), std::min(room.size(), kSliceSize));
    exit_gate::checkpoint();
    if (n < 0) {
      zip_error_t* fe = zip_file_get_error(file);
      if (zip_error_code_zip(fe) == ZIP_ER_CRC) throw BadZipFile("Bad CRC-32 for file '" + name + "'");
      throw BadZipFile(std::string(zip_error_strerror(fe)) + " in file '" + name + "'");
    }
    if (n == 0) break;
    out.wrote(static_cast<size_t>(n));
    if (out.size() > declared) throw BadZipFile("member '" + name + "' is larger than its directory entry says");
  }
  if (out.size() < declared) throw BadZipFile("member '" + name + "' is smaller than its directory entry says");
  return out;
}

// The end of central directory record: 22 bytes, then a comment of up to
// 65535 whose length its last two bytes give.
constexpr size_t kEndRecord = 22;
constexpr size_t kLongestComment = 65535;
// libzip 1.7 looks for the record in the last kEndRecord + 65536 bytes, not
// counting 20 bytes before them (room for the locator of a Zip64 end record)
// where the data has them.
constexpr size_t kSearched = kEndRecord + kLongestComment + 1;
constexpr size_t kZip64Locator = 20;
// The Zip64 end record without extensible data, the only kind read: a reader
// may look for it this far before the locator instead of where the locator
// says, and data between the two could show it another record.
constexpr size_t kZip64EndRecord = 56;

constexpr size_t kNone = std::string_view::npos;

std::uint64_t little_endian(const char* at, int bytes) {
  std::uint64_t value = 0;
  while (bytes-- > 0) value = value << 8 | static_cast<unsigned char>(at[bytes]);
  return value;
}

// The start of the last end record signature ("PK\5\6") that starts in
// [from, to], or kNone. memrchr looks for its last byte, which text never
// holds, so that a comment costs one fast pass.
size_t last_signature(std::string_view data, size_t from, size_t to) {
  if (to == kNone || to < from) return kNone;
  const char* base = data.data();
  size_t end = to + 4;  // one past the last byte a signature may end with
  while (end > from + 3) {
    const void* hit = memrchr(base + from + 3, '\6', end - (from + 3));
    if (hit == nullptr) return kNone;
    size_t last = static_cast<size_t>(static_cast<const char*>(hit) - base);
    if (std::memcmp(base + last - 3, "PK\5", 3) == 0) return last - 3;
    end = last;
  }
  return kNone;
}

// The first byte where libzip finds a record.
size_t searched_from(std::string_view data) {
  return data.size() >= kSearched + kZip64Locator ? data.size() - kSearched : 0;
}

size_t count_end_records(std::string_view data) {
  size_t count = 0;
  for (size_t at = data.size() - kEndRecord; (at = last_signature(data, searched_from(data), at)) != kNone; --at) {
    ++count;
    if (at == 0) break;
  }
  return count;
}

bool comment_ends_data(std::string_view data, size_t at) {
  return at + kEndRecord + little_endian(data.data() + at + 20, 2) == data.size();
}

// The record read and whether libzip would see any other.
struct EndRecord {
  size_t at = kNone;
  bool alone = true;
};

std::string of_records(size_t count) {
  return "File is not a zip file: of its " + std::to_string(count) + " end of central directory records, ";
}

// BadZipFile saying what is wrong with the record read.
[[noreturn]] void refuse(std::string_view data, const std::string& what) {
  size_t count = count_end_records(data);
  if (count == 1) throw BadZipFile("File is not a zip file: its end of central directory record " + what);
  throw BadZipFile(of_records(count) + "the one read " + what);
}

EndRecord find_end_record(std::string_view data) {
  EndRecord found;
  if (data.size() < kEndRecord) return found;
  const size_t from = searched_from(data);
  found.at = last_signature(data, from, data.size() - kEndRecord);
  if (found.at == kNone || found.at == from) return found;
  if (comment_ends_data(data, found.at)) {
    found.alone = last_signature(data, from, found.at - 1) == kNone;
    return found;
  }
  // The last record lies in the comment of one that runs to the end (and
  // which a reader taking that one would read instead), or the data goes on
  // after the archive.
  for (size_t other = found.at - 1; (other = last_signature(data, from, other)) != kNone; --other) {
    found.alone = false;
    if (comment_ends_data(data, other))
      throw BadZipFile(of_records(count_end_records(data)) + "one lies in another's comment");
    if (other == 0) break;
  }
  return found;
}

// Refuses the archive unless the central directory the record at `at` names
// ends where the record starts (for Zip64: where its end record starts, 56
// bytes before its locator, which is right before the record), all on the
// first disk. Where the directory ends before, the bytes between are another
// archive or the like to a reader that counts them as a prefix of this one.
void check_layout(std::string_view data, size_t at) {
  const char* record = data.data() + at;
  std::uint64_t disk = little_endian(record + 4, 2), directory_disk = little_endian(record + 6, 2);
  constexpr const char* kDisks = "names more than one disk";
  if (at >= kZip64Locator && std::memcmp(record - kZip64Locator, "PK\6\7", 4) == 0) {
    const char* locator = record - kZip64Locator;
    const size_t locator_at = at - kZip64Locator;
    if (little_endian(locator + 4, 4) != 0 || little_endian(locator + 16, 4) > 1 || (disk != 0 && disk != 0xFFFF) ||
        (directory_disk != 0 && directory_disk != 0xFFFF))
      refuse(data, kDisks);
    const std::string zip64_fault = "does not follow its central directory, Zip64 end record and locator";
    if (locator_at < kZip64EndRecord || little_endian(locator + 8, 8) != locator_at - kZip64EndRecord)
      refuse(data, zip64_fault);
    const char* end64 = locator - kZip64EndRecord;
    const size_t end64_at = locator_at - kZip64EndRecord;
    if (std::memcmp(end64, "PK\6\6", 4) != 0 || little_endian(end64 + 4, 8) != kZip64EndRecord - 12)
      refuse(data, zip64_fault);
    if (little_endian(end64 + 16, 4) != 0 || little_endian(end64 + 20, 4) != 0) refuse(data, kDisks);
    std::uint64_t size = little_endian(end64 + 40, 8), offset = little_endian(end64 + 48, 8);
    // Compared without adding: offsets near 2^64 must not wrap around.
    if (offset > end64_at || end64_at - offset != size) refuse(data, zip64_fault);
    return;
  }
  if (disk != 0 || directory_disk != 0) refuse(data, kDisks);
  std::uint64_t size = little_endian(record + 12, 4), offset = little_endian(record + 16, 4);
  if (offset + size != at) refuse(data, "does not follow its central directory");
}

// libzip tries every end record it finds, reading the whole central
// directory for each (and the members' local headers when several fit), so
// that a repeated record makes the time quadratic, and it may take another
// than the one chosen. Where there are several it is given the archive up
// to the record chosen, then a copy of that record whose comment claims the
// 65535 zero bytes that follow: its search starts one byte before the
// record (where no signature can start, as one starts right after) and
// finds no other; the locator of a Zip64 end record stays in view. (Less
// than 21 bytes before the record, where it searches them all, hold no
// member.)
class OneEndRecord {
 public:
  OneEndRecord(std::string_view data, size_t at) {
    std::memcpy(record_, data.data() + at, kEndRecord);
    record_[20] = record_[21] = '\xff';
    // libzip 1.7 counts the offsets of the fragments after an empty one wrongly.
    if (at > 0) add(data.data(), at);
    add(record_, kEndRecord);
    add(kZeros, kLongestComment);
  }
  const zip_buffer_fragment_t* fragments() const { return fragments_; }
  zip_uint64_t count() const { return count_; }

 private:
  void add(const char* bytes, size_t n) {
    // Never written: the archive is opened read-only.
    fragments_[count_++] = {reinterpret_cast<zip_uint8_t*>(const_cast<char*>(bytes)), n};
  }
  static constexpr char kZeros[kLongestComment] = {};
  char record_[kEndRecord];
  zip_buffer_fragment_t fragments_[3];
  zip_uint64_t count_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, Inflated>> extract_zip(std::string_view data, std::uint64_t limit) {
  EndRecord end = find_end_record(data);
  if (end.at == kNone) throw BadZipFile("File is not a zip file");
  check_layout(data, end.at);
  zip_error_t error;
  zip_error_init(&error);
  // A lone record's archive is read as it is; the fragments outlive the archive.
  std::optional<OneEndRecord> one;
  if (!end.alone) one.emplace(data, end.at);
  Handle<zip_source_free> source(one ? zip_source_buffer_fragment_create(one->fragments(), one->count(), 0, &error)
                                     : zip_source_buffer_create(data.data(), data.size(), 0, &error));
  if (!source) throw std::bad_alloc();
  Handle<zip_discard> archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_fini(&error);
    if (end.alone) throw BadZipFile("File is not a zip file");
    refuse(data, "does not fit the archive");
  }
  zip_source_keep(source.get());  // the archive drops its reference when discarded

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  struct Member {
    std::string name;
    zip_uint64_t size;
  };
  std::vector<Member> members;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    exit_gate::checkpoint();  // thousands of members are read in steps
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &st) != 0)
      throw BadZipFile(zip_strerror(archive.get()));
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
    if (name == nullptr) throw BadZipFile(zip_strerror(archive.get()));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw RuntimeError("File '" + std::string(name) + "' is encrypted, password required for extraction");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
      throw NotImplementedError("That compression method is not supported");
    // Compared before adding: a size near 2^64 must not wrap the sum around.
    if (st.size > limit - total)
      throw ValueError("zip archive too large: its members unpack to more than " + std::to_string(limit) + " bytes");
    total += st.size;
    members.push_back({name, st.size});
  }

  std::vector<std::pair<std::string, Inflated>> out;
  std::unordered_map<std::string, size_t> position;  // name -> its place in out
  position.reserve(members.size());
  for (zip_int64_t i = 0; i < count; ++i) {
    const Member& m = members[static_cast<size_t>(i)];
    Handle<zip_fclose> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) throw BadZipFile(zip_strerror(archive.get()));
    Inflated content = read_member(file.get(), m.name, m.size);
    auto [at, added] = position.try_emplace(m.name, out.size());
    if (added)
      out.emplace_back(m.name, std::move(content));
    else
      out[at->second].second = std::move(content);
  }
  return out;
}

}  // namespace kestrum::ebics
