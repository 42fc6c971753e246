/*
 * Thin wrappers over the library's atomic file writer for the mandate store. Each write first
 * calls remove_leftovers_once on the target's folder, so leftovers of killed writers are cleared
 * before new temporary files are made. replace_file keeps the old file's mode. create_file and
 * create_directory_with turn the EEXIST error of a refused write into false and let every other
 * OSError through.
 */
#include "sepa/mandates/files.hpp"

#include <cerrno>
#include <filesystem>

#include "core/atomic_file.hpp"

namespace kestrum::sepa::store_files {

namespace {

namespace fs = std::filesystem;

// A bare file name has an empty parent path; "." keeps the leftover sweep in the current
// directory.
std::string parent_of(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

void replace_file(const std::string& target, std::string_view data) {
  remove_leftovers_once(parent_of(target));
  write_file_atomically(target, data, FileMode::of_existing(target));
}

bool create_file(const std::string& target, std::string_view data) {
  remove_leftovers_once(parent_of(target));
  try {
    // kRefuse makes the writer fail with EEXIST instead of renaming over an existing target, even
    // one created after this call started.
    write_file_atomically(target, data, FileMode{}, Existing::kRefuse);
  } catch (const OSError& e) {
    if (e.err() == EEXIST) return false;
    throw;
  }
  return true;
}

void make_directories(const std::string& dir) {
  std::error_code ec;
  // The error code is ignored here; any failure falls through to the create call, whose error is
  // the one reported.
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (!ec) return;
  std::error_code again;  // another process may have made it meanwhile
  // A failure only counts when no directory stands there afterwards; the first error, not this
  // check's, is thrown.
  if (fs::is_directory(dir, again)) return;
  throw_error_code(ec, dir);
}

bool create_directory_with(const std::string& dir, const std::string& name, std::string_view data) {
  make_directories(parent_of(dir));
  remove_leftovers_once(parent_of(dir));
  // Never in the place of anything, not even of an empty directory another
  // process just made.
  try {
    // The directory is built under a staging name and only appears at dir on commit, with its file
    // already written.
    AtomicDirectory staged(dir);
    staged.add_file(name, data);
    staged.commit();
  } catch (const OSError& e) {
    if (e.err() == EEXIST) return false;
    throw;
  }
  return true;
}

}  // namespace kestrum::sepa::store_files
