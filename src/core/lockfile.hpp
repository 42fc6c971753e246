// The inter-process lock of one data file. The lock is a directory next to
// the file (its normalised absolute path + ".lock"): whoever creates it holds
// the lock, removing it releases it.
//
// Two kinds. A shared lock is exactly the protocol other processes rely on
// (mandate files): an empty directory, so a directory left behind by a
// process that died keeps every later attempt waiting out its time-out until
// someone removes it by hand. An owned lock (the key file, which only this
// library locks) appears with a file "owner" inside that its holder keeps
// locked with flock while it lives: the kernel lets go of that when the
// holder dies, however it dies, and the next one to try takes the lock over
// at once. A killed writer never blocks later writes.
#pragma once
#include <cstdio>
#include <string>

#include "core/errors.hpp"
#include "core/handle.hpp"

namespace kestrum {

class KESTRUM_API LockFile {
 public:
  enum class Kind { kShared, kOwned };

  // Shared: ValueError "file does not exist" unless path names an existing
  // regular file (a link to one counts). Owned: path need not exist yet (the
  // first write of a new file is guarded too). Takes no lock.
  explicit LockFile(std::string path, double timeout = 0.5, Kind kind = Kind::kShared);
  // Releases the lock if this object holds it; errors are swallowed.
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Creates the lock directory, polling every 0.05 s until `timeout` seconds
  // have passed by a steady clock, then RuntimeError "could not acquire
  // lock". Returns at once while this object already holds the lock (there
  // is no nesting count).
  // Any other failure to create the directory is an OSError. An owned lock
  // whose holder died is taken over without waiting.
  void lock();
  // The same wait, false where lock() gives up: unlike a mutex's try_lock
  // it waits up to the timeout.
  bool try_lock_within_timeout();
  // Releases the lock if this object holds it: the directory is removed if
  // it still exists. A lock held by someone else is never touched.
  void unlock();

  const std::string& path() const { return path_; }
  const std::string& lock_dir() const { return lock_dir_; }
  double timeout() const { return timeout_; }
  void set_timeout(double seconds) { timeout_ = seconds; }
  bool locked() const { return locked_; }

 private:
  bool create_owned();
  bool take_over_dead_holder();
  void release_owned();

  std::string path_, lock_dir_;
  double timeout_;
  Kind kind_;
  bool locked_ = false;
  int owner_fd_ = -1;  // owned: the open, flocked owner file while held
};

// A locked data file, open for the lifetime of the object: takes the lock,
// opens the file with an fopen mode ("r+b" for mandate PDFs, "r+" for the
// mandate counter), and on destruction closes the file and releases the lock.
// If opening fails, the lock is released and the OSError passes on.
class KESTRUM_API LockedFile {
 public:
  LockedFile(const std::string& path, const char* mode, double timeout = 0.5);

  std::FILE* file() const { return file_.get(); }
  int fd() const;
  // Closes the file (OSError when that fails) and releases the lock.
  void close();

 private:
  LockFile lock_;
  Handle<::fclose> file_;  // closed before lock_ is released
};

// The absolute form of path, with ".", ".." and doubled separators resolved
// textually (symbolic links are not followed).
KESTRUM_API std::string absolute_path(const std::string& path);

}  // namespace kestrum
