#include "datev/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::datev {

namespace {

// Closes a descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool is_zip(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}

// A name next to `path` that nothing uses yet: ".<name>.<random>.tmp".
std::string temp_name(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
  return dir + "." + base + suffix;
}

// Creates a new file (never an existing one) with the data, forced to disk.
// A file it created is removed again when writing fails.
void write_new(const std::string& file, const std::string& data) {
  Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (out.fd < 0) throw_errno(file);
  try {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(out.fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno(file);
      done += static_cast<size_t>(n);
    }
    if (::fsync(out.fd) != 0) throw_errno(file);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_errno(file);
  } catch (...) {
    ::unlink(file.c_str());
    throw;
  }
}

// Moves from into place at to, failing when `to` exists.
void rename_new(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_errno(to);
  // File systems without the no-replace rename: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) throw_errno(to);
  ::unlink(from.c_str());
}

void remove_all(const std::vector<std::string>& files) {
  for (auto& f : files) ::unlink(f.c_str());
}

// Writes the files into dir and returns their paths; on failure removes
// every file this call created.
std::vector<std::string> write_files(const std::string& dir, const FileSet& files) {
  std::vector<std::string> written;
  try {
    for (auto& [name, data] : files) {
      std::string file = dir + "/" + name;
      write_new(file, data);
      written.push_back(file);
    }
  } catch (...) {
    remove_all(written);
    throw;
  }
  return written;
}

void write_archive(const FileSet& files, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_errno(path);
  }
  std::string archive = zip_archive(files);
  std::string temp;
  for (;;) {
    temp = temp_name(path);
    try {
      write_new(temp, archive);
      break;
    } catch (const OSError& e) {
      if (e.err() != EEXIST) throw OSError(e.err(), e.what(), path);
    }
  }
  try {
    rename_new(temp, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void write_folder(const FileSet& files, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing empty folder: on failure it is left empty again.
    write_files(path, files);
    return;
  }
  std::string temp;
  for (;;) {
    temp = temp_name(path);
    if (::mkdir(temp.c_str(), 0777) == 0) break;
    if (errno != EEXIST) throw_errno(path);
  }
  try {
    std::vector<std::string> written = write_files(temp, files);
    try {
      rename_new(temp, path);
    } catch (...) {
      remove_all(written);
      throw;
    }
  } catch (...) {
    ::rmdir(temp.c_str());
    throw;
  }
}

}  // namespace

void refuse_existing(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec) && !ec) return;
  throw OSError(0, "path already exists");
}

void write_file_set(const FileSet& files, const std::string& raw_path) {
  const std::string path = without_trailing_slashes(raw_path);
  if (is_zip(raw_path))
    write_archive(files, path);
  else
    write_folder(files, path);
}

void DatevKNE::save(const std::string& path) const {
  refuse_existing(path);
  write_file_set(as_dict(), path);
}

}  // namespace kestrum::datev
