#include "core/lockfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kestrum {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

}  // namespace

std::string absolute_path(const std::string& path) {
  check_path(path);
  if (!path.empty() && path[0] == '/') return normalise(path);
  return normalise(current_dir() + "/" + path);
}

LockFile::LockFile(std::string path, double timeout) : path_(std::move(path)), timeout_(timeout) {
  check_path(path_);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ValueError("file does not exist");
  lock_dir_ = absolute_path(path_) + ".lock";
}

LockFile::~LockFile() {
  try {
    unlock();
  } catch (...) {
    // A finaliser cannot report; the directory stays as a stale lock.
  }
}

void LockFile::lock() {
  const double deadline = wall_clock() + timeout_;
  while (true) {
    if (::mkdir(lock_dir_.c_str(), 0777) == 0) {
      locked_ = true;
      return;
    }
    if (errno != EEXIST) throw_errno(lock_dir_);
    if (locked_) return;
    if (wall_clock() > deadline) throw RuntimeError("could not acquire lock");
    std::this_thread::sleep_for(kPollInterval);
  }
}

void LockFile::unlock() {
  if (!locked_) return;
  locked_ = false;
  struct stat st;
  if (::stat(lock_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::rmdir(lock_dir_.c_str()) != 0 && errno != ENOENT) throw_errno(lock_dir_);
}

LockedFile::LockedFile(const std::string& path, const char* mode, double timeout) : lock_(path, timeout) {
  lock_.lock();
  file_ = std::fopen(path.c_str(), mode);
  if (file_ == nullptr) {
    int err = errno;
    lock_.unlock();
    errno = err;
    throw_errno(path);
  }
}

LockedFile::~LockedFile() {
  if (file_ != nullptr) std::fclose(file_);
}

int LockedFile::fd() const { return file_ ? ::fileno(file_) : -1; }

void LockedFile::close() {
  if (file_ != nullptr) {
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) throw_errno(lock_.path());
  }
  lock_.unlock();
}

}  // namespace kestrum
