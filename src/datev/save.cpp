#include "datev/save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"

namespace kestrum::datev {

namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_zip(const std::string& path) {
  return path.size() >= 4 && ascii_lower(std::string_view(path).substr(path.size() - 4)) == ".zip";
}

void write_archive(const FileSet& files, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_errno(path);
  }
  write_file_atomically(path, zip_archive(files), FileMode{}, Existing::kRefuse);
}

void write_folder(const FileSet& files, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing empty folder: each file appears whole, and on failure the
    // folder is left empty again.
    std::vector<std::string> written;
    try {
      for (auto& [name, data] : files) {
        std::string file = path + "/" + name;
        write_file_atomically(file, data, FileMode{}, Existing::kRefuse);
        written.push_back(file);
      }
    } catch (...) {
      for (auto& f : written) ::unlink(f.c_str());
      throw;
    }
    return;
  }
  AtomicDirectory folder(path);
  for (auto& [name, data] : files) folder.add_file(name, data);
  folder.commit();
}

}  // namespace

void refuse_existing(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec) && !ec) return;
  throw OSError(EEXIST, "path already exists", path);
}

void write_file_set(const FileSet& files, const std::string& raw_path) {
  const std::string path = without_trailing_slashes(raw_path);
  if (is_zip(raw_path))
    write_archive(files, path);
  else
    write_folder(files, path);
}

void DatevKNE::save(const std::string& path) const {
  check_path(path);
  // Temporary files and folders of a save killed midway: beside the output
  // and, for an existing folder, in it, where one would count as content.
  const std::string output = without_trailing_slashes(path);
  remove_leftovers_once(parent_of(output));
  remove_leftovers_once(output);
  refuse_existing(path);
  try {
    write_file_set(as_dict(), path);
  } catch (const OSError& e) {
    // Something appeared at path (or in the empty folder) after the check:
    // refused as if it had been there before.
    if (e.err() == EEXIST) throw OSError(EEXIST, "path already exists", path);
    throw;
  }
}

}  // namespace kestrum::datev
