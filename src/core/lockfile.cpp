#include "core/lockfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/exit_gate.hpp"

namespace kestrum {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string current_dir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw_errno();
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// POSIX path normalisation as done textually: one leading slash kept (two
// when there are exactly two), "." dropped, ".." eating the part before it.
std::string normalise(const std::string& path) {
  if (path.empty()) return ".";
  size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  std::string prefix = slashes == 0 ? "" : slashes == 2 ? "//" : "/";
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t stop = path.find('/', start);
    if (stop == std::string::npos) stop = path.size();
    std::string part = path.substr(start, stop - start);
    if (part.empty() || part == ".") {
    } else if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (prefix.empty()) {
      parts.push_back(part);
    }
    start = stop + 1;
  }
  std::string out = prefix;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

constexpr const char* kOwnerFile = "/owner";

bool same_file(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Removes an owned lock's folder that has been moved aside.
void remove_aside(const std::string& aside) {
  ::unlink((aside + kOwnerFile).c_str());
  ::rmdir(aside.c_str());  // stays when someone put more in it: a leftover then
}

}  // namespace

std::string absolute_path(const std::string& path) {
  check_path(path);
  if (!path.empty() && path[0] == '/') return normalise(path);
  return normalise(current_dir() + "/" + path);
}

LockFile::LockFile(std::string path, double timeout, Kind kind)
    : path_(std::move(path)), timeout_(timeout), kind_(kind) {
  check_path(path_);
  struct stat st;
  if (kind_ == Kind::kShared && (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
    throw ValueError("file does not exist");
  lock_dir_ = absolute_path(path_) + ".lock";
}

LockFile::~LockFile() {
  try {
    unlock();
  } catch (...) {
    // A finaliser cannot report; the directory stays as a stale lock (an
    // owned one is taken over: its owner file is closed by then).
  }
}

namespace {

// The holder may be another process, or a thread that will never let go as
// the process ends: exit does not wait for the waiter.
void wait_before_next_try() {
  exit_gate::Waiting waiting;
  std::this_thread::sleep_for(kPollInterval);
}

}  // namespace

void LockFile::lock() {
  if (!try_lock_within_timeout()) throw RuntimeError("could not acquire lock");
}

bool LockFile::try_lock_within_timeout() {
  // Timed by a steady clock: a step of the wall clock neither ends the wait
  // early nor stretches it.
  const auto start = std::chrono::steady_clock::now();
  auto waited_out = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeout_;
  };
  if (kind_ == Kind::kOwned) {
    if (locked_) return true;
    for (;;) {
      if (create_owned()) return true;
      // A lock its holder left by dying is taken at once, also with no time
      // to wait; beyond that a take-over counts against the deadline like
      // any other attempt (under churn, it may free nothing for long).
      bool freed = take_over_dead_holder();
      if (freed && create_owned()) return true;
      if (waited_out()) return false;
      if (!freed) wait_before_next_try();
    }
  }
  while (true) {
    if (::mkdir(lock_dir_.c_str(), 0777) == 0) {
      locked_ = true;
      return true;
    }
    if (errno != EEXIST) throw_errno(lock_dir_);
    if (locked_) return true;
    if (waited_out()) return false;
    wait_before_next_try();
  }
}

// The owned lock is built aside with its owner file locked, then moved into
// place whole: nobody ever sees the directory without its owner.
bool LockFile::create_owned() {
  std::string staging;
  for (int attempt = 0;; ++attempt) {
    staging = temporary_name(lock_dir_);
    if (::mkdir(staging.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 16) throw_errno(lock_dir_);
  }
  const std::string owner = staging + kOwnerFile;
  int fd = ::open(owner.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    ::rmdir(staging.c_str());
    errno = err;
    throw_errno(lock_dir_);
  }
  // A file system without flock still gets the lock; a holder's death is
  // then not noticed there, as with a shared lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // For whoever looks: the process that holds it.
    std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] ssize_t written = ::write(fd, pid.data(), pid.size());
  }
  // Without the no-replace rename a plain one never replaces a folder that
  // holds an owner file; only an empty one (a shared lock, or one made by
  // hand) appearing meanwhile could be.
  if (move_folder_new(staging, lock_dir_)) {
    owner_fd_ = fd;
    locked_ = true;
    return true;
  }
  int err = errno;
  remove_aside(staging);
  ::close(fd);
  if (err == EEXIST || err == ENOTEMPTY) return false;
  errno = err;
  throw_errno(lock_dir_);
}

// True when the lock was free after all (its holder died and its directory
// has been removed, or it went away meanwhile): try again at once.
bool LockFile::take_over_dead_holder() {
  const std::string owner = lock_dir_ + kOwnerFile;
  int fd = ::open(owner.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No owner file: a lock made by hand (held), or none any more.
    struct stat st;
    return errno == ENOENT && ::lstat(lock_dir_.c_str(), &st) != 0 && errno == ENOENT;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its holder lives
    ::close(fd);
    return false;
  }
  // Still the dead holder's lock, not a new one made since the open? Only
  // the holder of this flock may remove it, so nobody else does meanwhile.
  bool freed = true;
  if (same_file(fd, owner)) {
    const std::string aside = temporary_name(lock_dir_);
    if (::rename(lock_dir_.c_str(), aside.c_str()) == 0)
      remove_aside(aside);
    else
      freed = errno == ENOENT;  // one that cannot be moved away stays taken
  }
  ::close(fd);
  return freed;
}

// Moved aside first, so that the next holder can take it at once; the
// owner file's flock goes last, so nobody takes over a lock half removed.
void LockFile::release_owned() {
  int fd = std::exchange(owner_fd_, -1);
  int err = 0;
  if (fd >= 0 && same_file(fd, lock_dir_ + kOwnerFile)) {
    const std::string aside = temporary_name(lock_dir_);
    if (::rename(lock_dir_.c_str(), aside.c_str()) == 0)
      remove_aside(aside);
    else if (errno != ENOENT)
      err = errno;
  }
  if (fd >= 0) ::close(fd);
  if (err != 0) {
    errno = err;
    throw_errno(lock_dir_);
  }
}

void LockFile::unlock() {
  if (!locked_) return;
  locked_ = false;
  if (kind_ == Kind::kOwned) {
    release_owned();
    return;
  }
  struct stat st;
  if (::stat(lock_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::rmdir(lock_dir_.c_str()) != 0 && errno != ENOENT) throw_errno(lock_dir_);
}

LockedFile::LockedFile(const std::string& path, const char* mode, double timeout) : lock_(path, timeout) {
  lock_.lock();
  file_.reset(std::fopen(path.c_str(), mode));
  if (!file_) {
    int err = errno;
    lock_.unlock();
    errno = err;
    throw_errno(path);
  }
}

int LockedFile::fd() const { return file_ ? ::fileno(file_.get()) : -1; }

void LockedFile::close() {
  // Closed here rather than by the handle: a failed close is reported.
  if (std::FILE* f = file_.release(); f != nullptr && std::fclose(f) != 0) throw_errno(lock_.path());
  lock_.unlock();
}

}  // namespace kestrum
