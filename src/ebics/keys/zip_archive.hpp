// Zip archives delivered by banks, read from memory with libzip; which end
// of central directory record is read, and how the archive must be laid out
// around it, is decided here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/keys/coding.hpp"

namespace kestrum::ebics {

// The members of a zip archive held in memory, in central-directory order,
// as (name, content); a name listed twice keeps its first place and the last
// member's content. Member names are never used as paths.
//
// Of the end of central directory records in the last 64 KiB, the last is
// read, and only that one, whatever their number: the one a writer puts
// last. Around it the archive must be laid out as a writer lays it out: the
// central directory it names right before it (for Zip64: the directory, the
// 56 bytes of the Zip64 end record, then its locator), all on the first
// disk; and when the last record's comment stops short of the end of the
// data, no earlier record whose comment runs to it (the last would lie in
// that comment). Readers differ on archives laid out otherwise: some take
// another record, some count the bytes between a directory and its record
// as a prefix of the archive and read whatever stands there. Such an
// archive is refused, not read one of those ways, so that an archive has
// one reading only.
//
// Each member is read in blocks into pieces that grow with what it yields:
// the size its directory entry declares reserves at most 1 MiB. ValueError
// when the declared sizes add up to more than `limit` bytes; BadZipFile for
// data that is no zip archive or not laid out so (saying how many end
// records it has when there are several), or a member that fails its CRC or
// is larger or smaller than declared; RuntimeError for an encrypted member;
// NotImplementedError for a compression method the reader does not know.
inline constexpr std::uint64_t kZipLimit = std::uint64_t(1) << 30;
KESTRUM_API std::vector<std::pair<std::string, Inflated>> extract_zip(std::string_view data,
                                                                      std::uint64_t limit = kZipLimit);

}  // namespace kestrum::ebics
