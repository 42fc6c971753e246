#include "sepa/mandates/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace kestrum::sepa::store_files {

namespace {

namespace fs = std::filesystem;

std::string parent_of(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A name beside base that nobody uses yet (checked by O_EXCL / mkdir).
std::string sibling_name(const std::string& base) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx~", static_cast<unsigned long long>(rng()));
  return base + suffix;
}

[[noreturn]] void fail_with(int err, const std::string& filename) {
  errno = err;
  throw_errno(filename);
}

// A new file beside a target: written, synced and closed, or removed again.
class TempFile {
 public:
  explicit TempFile(const std::string& target) : target_(target) {
    for (int attempt = 0;; ++attempt) {
      path_ = sibling_name(target);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      if (errno != EEXIST || attempt > 16) throw_errno(target);
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_all(std::string_view data, mode_t mode = 0, bool set_mode = false) {
    if (set_mode && fchmod(fd_, mode) != 0) throw_errno(target_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(target_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fsync(fd_) != 0) throw_errno(target_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(target_);
  }
  const std::string& path() const { return path_; }
  // The file now lives under another name (or is gone): nothing to remove.
  void release() { path_.clear(); }

 private:
  std::string target_, path_;
  int fd_ = -1;
};

}  // namespace

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_with(err, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the data itself is already synced
  fsync(fd);
  ::close(fd);
}

void replace_file(const std::string& target, std::string_view data) {
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  TempFile tmp(target);
  tmp.write_all(data, st.st_mode & 07777, exists);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) throw_errno(target);
  tmp.release();
  sync_directory(parent_of(target));
}

bool create_file(const std::string& target, std::string_view data) {
  TempFile tmp(target);
  tmp.write_all(data);
  // link() refuses an existing name: the check and the creation are one step.
  if (::link(tmp.path().c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_errno(target);
  }
  sync_directory(parent_of(target));
  return true;
}

void make_directories(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (!ec || fs::is_directory(dir)) return;
  fail_with(ec.value(), dir);
}

bool create_directory_with(const std::string& dir, const std::string& name, std::string_view data) {
  std::string parent = parent_of(dir);
  make_directories(parent);
  std::string staging;
  for (int attempt = 0;; ++attempt) {
    staging = sibling_name(dir);
    if (::mkdir(staging.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt > 16) throw_errno(dir);
  }
  auto discard = [&] {
    ::unlink((staging + "/" + name).c_str());
    ::rmdir(staging.c_str());
  };
  try {
    TempFile tmp(staging + "/" + name);
    tmp.write_all(data);
    if (::rename(tmp.path().c_str(), (staging + "/" + name).c_str()) != 0) throw_errno(dir);
    tmp.release();
  } catch (...) {
    discard();
    throw;
  }
  // RENAME_NOREPLACE: the staged directory never takes the place of
  // anything, not even of an empty directory another process just made.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    discard();
    if (err == EEXIST || err == ENOTEMPTY) return false;
    fail_with(err, dir);
  }
  sync_directory(parent);
  return true;
}

}  // namespace kestrum::sepa::store_files
