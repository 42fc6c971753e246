#include <zip.h>

#include <string>

#include "core/errors.hpp"
#include "core/exit_gate.hpp"
#include "core/handle.hpp"
#include "datev/save.hpp"

namespace kestrum::datev {

namespace {

[[noreturn]] void zip_failed(zip_error_t* error) {
  throw RuntimeError(std::string("zip archive: ") + zip_error_strerror(error));
}

using Source = Handle<zip_source_free>;
// An archive that is not closed is discarded: nothing of it is written.
using Archive = Handle<zip_discard>;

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
    Source member(zip_source_buffer(archive.get(), data.data(), data.size(), 0));
    if (!member) zip_failed(zip_get_error(archive.get()));
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), member.get(), ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_failed(zip_get_error(archive.get()));
    member.release();  // the archive's now
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
      zip_failed(zip_get_error(archive.get()));
  }
  // The close compresses every member: the process's exit, or a fork,
  // waits for a hundredth of it, not the whole.
  (void)zip_register_progress_callback_with_state(
      archive.get(), 0.01, [](zip_t*, double, void*) { exit_gate::checkpoint(); }, nullptr, nullptr);
  // A failed close leaves the archive open, to be discarded.
  if (zip_close(archive.get()) < 0) zip_failed(zip_get_error(archive.get()));
  archive.release();

  zip_source_t* src = buffer.get();
  zip_stat_t st;
  if (zip_source_stat(src, &st) < 0 || zip_source_open(src) < 0) zip_failed(zip_source_error(src));
  std::string out(st.size, '\0');
  Handle<zip_source_close> opened(src);
  zip_int64_t got = zip_source_read(src, out.data(), st.size);
  opened.reset();
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) zip_failed(zip_source_error(src));
  return out;
}

}  // namespace kestrum::datev
