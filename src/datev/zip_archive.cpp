#include <zip.h>

#include <string>

#include "core/errors.hpp"
#include "core/exit_gate.hpp"
#include "core/handle.hpp"
#include "core/slices.hpp"
#include "datev/save.hpp"

namespace kestrum::datev {

namespace {

[[noreturn]] void zip_failed(zip_error_t* error) {
  throw RuntimeError(std::string("zip archive: ") + zip_error_strerror(error));
}

using Source = Handle<zip_source_free>;
// An archive that is not closed is discarded: nothing of it is written.
using Archive = Handle<zip_discard>;

// A member's data: a buffer source that passes a checkpoint after each block
// the archive reads of it while it compresses, so that a fork or the
// process's exit waits for a block, not for a member of many megabytes. It
// answers every other command as the buffer does, and owns it.
zip_int64_t checked_member(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  zip_source_t* buffer = static_cast<zip_source_t*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: return zip_source_open(buffer) < 0 ? -1 : 0;
    case ZIP_SOURCE_READ: {
      const zip_int64_t n = zip_source_read(buffer, data, len);
      exit_gate::checkpoint();
      return n;
    }
    case ZIP_SOURCE_CLOSE: return zip_source_close(buffer) < 0 ? -1 : 0;
    case ZIP_SOURCE_STAT:
      if (len < sizeof(zip_stat_t)) return -1;
      return zip_source_stat(buffer, static_cast<zip_stat_t*>(data)) < 0 ? -1 : zip_int64_t(sizeof(zip_stat_t));
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
      if (len < sizeof(zip_file_attributes_t)) return -1;
      return zip_source_get_file_attributes(buffer, static_cast<zip_file_attributes_t*>(data)) < 0
                 ? -1
                 : zip_int64_t(sizeof(zip_file_attributes_t));
    case ZIP_SOURCE_SEEK: {
      if (len < sizeof(zip_source_args_seek_t)) return -1;
      const auto* to = static_cast<zip_source_args_seek_t*>(data);
      return zip_source_seek(buffer, to->offset, to->whence) < 0 ? -1 : 0;
    }
    case ZIP_SOURCE_TELL: return zip_source_tell(buffer);
    case ZIP_SOURCE_ERROR: return zip_error_to_data(zip_source_error(buffer), data, len);
    case ZIP_SOURCE_FREE: zip_source_free(buffer); return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_GET_FILE_ATTRIBUTES);
    default: return -1;
  }
}

}  // namespace

std::string zip_archive(const FileSet& files) {
  // libzip writes no archive at all without members; an empty archive is
  // its end-of-central-directory record alone.
  if (files.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');

  zip_error_t error;
  zip_error_init(&error);
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) zip_failed(&error);
  Archive archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) zip_failed(&error);
  zip_source_keep(buffer.get());  // the archive releases its reference on close

  for (auto& [name, data] : files) {
    Source buffer_of_member(zip_source_buffer(archive.get(), data.data(), data.size(), 0));
    if (!buffer_of_member) zip_failed(zip_get_error(archive.get()));
    Source member(zip_source_function(archive.get(), checked_member, buffer_of_member.get()));
    if (!member) zip_failed(zip_get_error(archive.get()));
    buffer_of_member.release();  // the member's now
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), member.get(), ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_failed(zip_get_error(archive.get()));
    member.release();  // the archive's now
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
      zip_failed(zip_get_error(archive.get()));
  }
  // The close compresses every member, reading each in blocks (with a
  // checkpoint after each), and writes the central directory.
  // A failed close leaves the archive open, to be discarded.
  if (zip_close(archive.get()) < 0) zip_failed(zip_get_error(archive.get()));
  archive.release();

  zip_source_t* src = buffer.get();
  zip_stat_t st;
  if (zip_source_stat(src, &st) < 0 || zip_source_open(src) < 0) zip_failed(zip_source_error(src));
  std::string out;
  out.reserve(st.size);
  Handle<zip_source_close> opened(src);
  for_each_slice(st.size, [&](size_t, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    zip_int64_t got = zip_source_read(src, out.data() + at, n);
    if (got < 0 || static_cast<size_t>(got) != n) zip_failed(zip_source_error(src));
  });
  return out;
}

}  // namespace kestrum::datev
