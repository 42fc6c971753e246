#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/exit_gate.hpp"
#include "core/fork_safe_mutex.hpp"
#include "core/handle.hpp"

namespace kestrum {

namespace {

using atomic_file_testing::Step;

atomic_file_testing::FaultHook fault_hook = nullptr;

// True when a test asked `step` to fail; errno then holds its error.
bool injected(Step step) {
  if (fault_hook == nullptr) return false;
  int err = fault_hook(step);
  if (err == 0) return false;
  errno = err;
  return true;
}

[[noreturn]] void throw_err(int err, const std::string& filename) {
  errno = err;
  throw_errno(filename);
}

constexpr std::string_view kTempMark = ".kestrum-";
constexpr std::string_view kTempEnd = ".tmp";
constexpr std::size_t kTempDigits = 16;

void close_quietly(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Creates a new file with its final permissions; -1 with errno on failure.
int create_new(const std::string& path, FileMode mode) {
  const mode_t bits = mode.bits & 07777;
  if (injected(Step::kCreate)) return -1;
  int fd;
  {
    exit_gate::SystemWait in_system;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  }
  if (fd < 0 || !mode.exact) return fd;
  // The umask may have taken bits away: they are put back while the file is
  // still empty, so its content is never readable under other permissions.
  struct stat st;
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != bits && ::fchmod(fd, bits) != 0)) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

// Writes all of data; false with errno on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (injected(Step::kWrite)) return false;
    ssize_t n;
    {
      exit_gate::SystemWait in_system;  // a full pipe or a slow disk
      n = ::write(fd, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Syncs and closes fd (always closed); false with errno on failure.
// fsync(), which a slow disk may hold up (a fork goes on meanwhile); false
// with errno on failure.
bool synced(int fd) {
  exit_gate::SystemWait in_system;
  return ::fsync(fd) == 0;
}

bool sync_and_close(int& fd) {
  if (injected(Step::kSync) || !synced(fd)) {
    int err = errno;
    close_quietly(fd);
    errno = err;
    return false;
  }
  int closing = fd;
  fd = -1;
  if (injected(Step::kClose)) {
    int err = errno;
    ::close(closing);
    errno = err;
    return false;
  }
  return ::close(closing) == 0;
}

bool no_replace_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Moves a file from `from` to `to` unless something exists at `to`; false
// with errno (EEXIST for an existing path) on failure.
bool move_file_new(const std::string& from, const std::string& to) {
  if (injected(Step::kRename)) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (!no_replace_unsupported(errno)) return false;
  // File systems without the no-replace rename: a hard link never replaces
  // anything either, and the temporary name goes afterwards.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool move_file_over(const std::string& from, const std::string& to) {
  if (injected(Step::kRename)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a folder into place unless something exists at `to`.
bool move_directory_new(const std::string& from, const std::string& to) {
  if (injected(Step::kRename)) return false;
  return move_folder_new(from, to);
}

using Folder = Handle<::closedir>;

// A directory stream that owns fd from then on; null, with fd closed, when
// none can be made.
Folder folder_of(int fd) {
  Folder folder(::fdopendir(fd));
  if (!folder) ::close(fd);
  return folder;
}

// A temporary folder of a dead writer, in the folder open as dir_fd: its
// files first (nothing else was ever put there), then the folder itself,
// which stays when anything else is in it.
void remove_temporary_folder(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Folder folder = folder_of(fd);
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder.get())) {
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(fd, entry->d_name, 0);
  }
  folder.reset();
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Removes the leftovers in the folder open as fd (for reading), which it
// takes over.
void remove_leftovers_in(int fd) {
  Folder folder = folder_of(fd);
  if (!folder) return;
  const std::time_t cutoff = std::time(nullptr) - kLeftoverAge.count();
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_mtime > cutoff) continue;
    if (S_ISREG(st.st_mode))
      ::unlinkat(fd, entry->d_name, 0);
    else if (S_ISDIR(st.st_mode))
      remove_temporary_folder(fd, entry->d_name);
  }
}

bool without_file_handles = false;

// The file system's handle of the folder open as fd (the name an NFS server
// gives its clients), which tells a folder apart from an earlier one that
// had the same inode number; empty where the file system makes none.
std::string file_handle_of(int fd) {
  if (without_file_handles) return {};
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) return {};
  std::string id(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
  id.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return id;
}

// The folders already looked at. A device and inode number name a folder
// only while its inode lives: a folder deleted and made again may get the
// freed number. So each is remembered with its file handle, or, where the
// file system makes none, held open (O_PATH), which keeps its number its
// own. A process may write into any number of folders, so both records are
// bounded: beyond the bound the folder used least recently (of those held
// open, the first held) is forgotten, which costs no more than a second
// look at it.
class LookedAt {
  using Key = std::pair<dev_t, ino_t>;

 public:
  // True when the folder open as fd was looked at before; else it is
  // remembered from now on.
  bool seen(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;  // nothing to look at
    const Key key{st.st_dev, st.st_ino};
    std::string handle = file_handle_of(fd);
    std::lock_guard lock(mutex_);
    if (!handle.empty()) return seen_by_handle(key, std::move(handle));
    auto at = held_.find(key);
    if (at != held_.end() && holds(at->second, key)) return true;
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return false;  // looked at without being remembered
    if (at != held_.end()) {
      at->second = kept;
      return false;
    }
    held_.emplace(key, kept);
    order_.push_back(key);
    if (order_.size() > kFoldersHeldOpen) {
      auto oldest = held_.find(order_.front());
      if (holds(oldest->second, oldest->first)) ::close(oldest->second);
      held_.erase(oldest);
      order_.pop_front();
    }
    return false;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return by_handle_.size() + held_.size();
  }

  void hold(const std::function<void()>& while_held) {
    std::lock_guard lock(mutex_);
    while_held();
  }

 private:
  struct Known {
    Key key;
    std::string handle;
  };
  using Recent = std::list<Known>;  // most recently used first

  bool seen_by_handle(const Key& key, std::string handle) {
    if (auto at = by_handle_.find(key); at != by_handle_.end()) {
      recent_.splice(recent_.begin(), recent_, at->second);
      if (at->second->handle == handle) return true;
      at->second->handle = std::move(handle);  // a new folder with the old number
      return false;
    }
    recent_.push_front({key, std::move(handle)});
    try {
      by_handle_.emplace(key, recent_.begin());
    } catch (...) {
      recent_.pop_front();
      throw;
    }
    if (recent_.size() > kFoldersRemembered) {
      by_handle_.erase(recent_.back().key);
      recent_.pop_back();
    }
    return false;
  }

  // True while fd is still the descriptor kept for the folder: a program
  // that closes descriptors it does not own may have closed it, and the
  // number may now be another file's, which is not ours to close.
  static bool holds(int fd, const Key& key) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == key.first && st.st_ino == key.second;
  }

  ForkSafeMutex mutex_;
  Recent recent_;
  std::map<Key, Recent::iterator> by_handle_;
  std::map<Key, int> held_;
  std::deque<Key> order_;
};

LookedAt& folders_looked_at() {
  // Never destroyed: a thread may still write a file while the process exits.
  static LookedAt* folders = new LookedAt;
  return *folders;
}

bool looked_at(int fd) { return folders_looked_at().seen(fd); }

}  // namespace

bool is_temporary_name(std::string_view name) {
  // "." + at least one character of the target's name + mark + digits + end
  const std::size_t tail = kTempMark.size() + kTempDigits + kTempEnd.size();
  if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kTempEnd)) return false;
  std::string_view rest = name.substr(name.size() - tail);
  if (!rest.starts_with(kTempMark)) return false;
  for (char c : rest.substr(kTempMark.size(), kTempDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A fresh name in the form ".<name>.kestrum-<16 hex digits>.tmp" beside
// path: hidden, and never a name the library itself would read (".pdf",
// ".zip" or a counter file).
std::string temporary_name(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The suffix must fit within the file system's limit on a name's length.
  if (base.size() > 200) base.resize(200);
  char digits[kTempDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rng()));
  return dir + "." + base + std::string(kTempMark) + digits + std::string(kTempEnd);
}

bool move_folder_new(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (!no_replace_unsupported(errno)) return false;
  // Folders cannot be hard-linked. A plain rename refuses files and
  // non-empty folders; only an empty folder made between this look and the
  // rename could be replaced, and it holds nothing to lose.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string parent_folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string link_target(const std::string& path) {
  check_path(path);
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (links == 40) throw_err(ELOOP, path);
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(current.c_str(), buf.data(), buf.size())) >= static_cast<ssize_t>(buf.size()))
      buf.resize(buf.size() * 2);
    if (n < 0) {
      if (errno == EINVAL) return current;  // no longer a link
      throw_errno(path);
    }
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.empty()) throw_err(ENOENT, path);
    current = target[0] == '/' ? target : parent_folder(current) + "/" + target;
  }
}

void remove_leftovers(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) remove_leftovers_in(fd);
}

void remove_leftovers_once(const std::string& dir) {
  struct Closing {
    int fd;
    ~Closing() { close_quietly(fd); }
  } folder{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0 || looked_at(folder.fd)) return;
  // The folder just remembered, not whatever its path names by now.
  int readable = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable >= 0) remove_leftovers_in(readable);
}

FileMode FileMode::of_existing(const std::string& path, FileMode otherwise) {
  check_path(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return otherwise;
  return exactly(st.st_mode & 07777);
}

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // e.g. a folder that may be written but not read
  if (injected(Step::kSyncDirectory) || !synced(fd)) {
    int err = errno;
    ::close(fd);
    // File systems that cannot sync a folder; a real I/O error is reported.
    if (err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP || err == EBADF) return;
    throw_err(err, dir);
  }
  ::close(fd);
}

// --- AtomicFile ---

AtomicFile::AtomicFile(std::string target, FileMode mode, Existing existing, Ownership owner)
    : target_(std::move(target)), existing_(existing) {
  check_path(target_);
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(target_);
    fd_ = create_new(name, mode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      break;
    }
    if (errno != EEXIST || attempt == 16) throw_errno(target_);
  }
  if (owner == Ownership::kExisting) take_owner_of_target();
}

void AtomicFile::take_owner_of_target() {
  struct stat old, fresh;
  if (::stat(target_.c_str(), &old) != 0 || ::fstat(fd_, &fresh) != 0) return;
  if (old.st_uid == fresh.st_uid && old.st_gid == fresh.st_gid) return;
  // Only a privileged process may give a file away; any owner may pass it
  // to one of its own groups. What is not permitted stays the process's.
  if (::fchown(fd_, old.st_uid, old.st_gid) == 0 || errno != EPERM || old.st_gid == fresh.st_gid) return;
  if (::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) return;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  close_quietly(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw_err(EBADF, target_);
  if (!write_all(fd_, data)) {
    int err = errno;
    discard();
    throw_err(err, target_);
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw_err(EBADF, target_);
  bool moved = sync_and_close(fd_) &&
               (existing_ == Existing::kReplace ? move_file_over(temp_, target_) : move_file_new(temp_, target_));
  if (!moved) {
    int err = errno;
    discard();
    throw_err(err, target_);
  }
  temp_.clear();
  try {
    sync_directory(parent_folder(target_));
  } catch (const OSError& e) { throw FileInPlaceError(e.err(), e.what(), e.filename()); }
}

void write_file_atomically(const std::string& target, std::string_view data, FileMode mode, Existing existing,
                           Ownership owner) {
  AtomicFile file(target, mode, existing, owner);
  file.write(data);
  file.commit();
}

// --- AtomicDirectory ---

AtomicDirectory::AtomicDirectory(std::string target, mode_t bits) : target_(std::move(target)) {
  check_path(target_);
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(target_);
    if (!injected(Step::kCreate) && ::mkdir(name.c_str(), bits & 07777) == 0) {
      temp_ = std::move(name);
      return;
    }
    if (errno != EEXIST || attempt == 16) throw_errno(target_);
  }
}

AtomicDirectory::~AtomicDirectory() { discard(); }

void AtomicDirectory::discard() noexcept {
  if (temp_.empty()) return;
  for (const std::string& f : files_) ::unlink((temp_ + "/" + f).c_str());
  ::rmdir(temp_.c_str());
  files_.clear();
  temp_.clear();
}

void AtomicDirectory::add_file(const std::string& name, std::string_view data, FileMode mode) {
  check_path(name);
  const std::string report = target_ + "/" + name;
  if (temp_.empty()) throw_err(EBADF, report);
  const std::string path = temp_ + "/" + name;
  int fd = create_new(path, mode);
  if (fd < 0) throw_errno(report);
  if (!write_all(fd, data) || !sync_and_close(fd)) {
    int err = errno;
    close_quietly(fd);
    ::unlink(path.c_str());
    throw_err(err, report);
  }
  files_.push_back(name);
}

void AtomicDirectory::commit() {
  if (temp_.empty()) throw_err(EBADF, target_);
  try {
    sync_directory(temp_);
  } catch (const OSError& e) {
    discard();
    throw_err(e.err(), target_);
  }
  if (!move_directory_new(temp_, target_)) {
    int err = errno == ENOTEMPTY ? EEXIST : errno;
    discard();
    throw_err(err, target_);
  }
  files_.clear();
  temp_.clear();
  sync_directory(parent_folder(target_));
}

void atomic_file_testing::set_fault_hook(FaultHook hook) { fault_hook = hook; }

void atomic_file_testing::set_without_file_handles(bool without) { without_file_handles = without; }

void atomic_file_testing::hold_folders_remembered(const std::function<void()>& while_held) {
  folders_looked_at().hold(while_held);
}

std::size_t atomic_file_testing::folders_remembered() { return folders_looked_at().size(); }

}  // namespace kestrum
