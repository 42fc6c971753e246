// Writing a file (or a folder of files) so that its path holds either the
// old content or the whole new content, never a mix, also after a crash.
//
// The new content goes to a temporary file beside the target, created with
// its final permissions, forced to the storage device and then renamed over
// the target (or, when asked, linked into place without ever replacing
// anything); the folder is synced last so that the rename itself survives a
// crash. On every failure, exceptions included, the temporary file is
// removed and the target is left as it was.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum {

// The new file is in place, but the folder could not be synced, so the
// rename may not survive a crash. A caller that keeps state in step with the
// file treats the write as done and still reports the error.
class KESTRUM_API FileInPlaceError : public OSError {
 public:
  using OSError::OSError;
};

// The permission bits a new file gets.
struct FileMode {
  mode_t bits = 0666;
  // false: bits less the process umask, as for any new file; true: exactly
  // bits (set on the empty file, before any byte is written).
  bool exact = false;

  static FileMode with_umask(mode_t bits = 0666) { return {bits, false}; }
  static FileMode exactly(mode_t bits) { return {bits, true}; }
  // The permissions of the file at path (links followed), so that a
  // replaced file keeps them; `otherwise` when nothing is there.
  static KESTRUM_API FileMode of_existing(const std::string& path, FileMode otherwise);
  static FileMode of_existing(const std::string& path) { return of_existing(path, FileMode{}); }
};

// What happens when the target already exists at the moment of the rename.
enum class Existing {
  kReplace,  // the new file takes its place in one step
  kRefuse,   // OSError EEXIST; the existing path is never touched
};

// Whose the new file is.
enum class Ownership {
  kProcess,   // the process's user and group, as for any new file
  kExisting,  // the owner and group of the file it replaces, as far as the
              // process may set them (the rest stays the process's)
};

// One new file, written in pieces and then committed. Destroying it without
// commit (an exception on the way) discards the temporary file.
class KESTRUM_API AtomicFile {
 public:
  // Creates the temporary file; OSError (with target as its filename) when
  // the folder does not allow it.
  explicit AtomicFile(std::string target, FileMode mode = {}, Existing existing = Existing::kReplace,
                      Ownership owner = Ownership::kProcess);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  // Flushes and syncs the file, moves it into place and syncs the folder.
  // On failure the temporary file is gone and the target unchanged; only a
  // failing sync of the folder comes after the move: FileInPlaceError.
  void commit();
  // Removes the temporary file now; no effect after commit.
  void discard() noexcept;

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  void take_owner_of_target();

  std::string target_, temp_;
  Existing existing_;
  int fd_ = -1;
};

// The whole file in one call.
KESTRUM_API void write_file_atomically(const std::string& target, std::string_view data, FileMode mode = {},
                                       Existing existing = Existing::kReplace, Ownership owner = Ownership::kProcess);

// The file a path names once its symbolic links are followed: the path
// itself when it is no link, else the target of the last link in the chain
// (relative targets taken from the link's folder), which need not exist
// yet. A rename onto a link replaces the link; a writer that must keep it
// renames onto this path instead. OSError ELOOP after 40 links.
KESTRUM_API std::string link_target(const std::string& path);

// The folder a path lies in ("." for a bare name).
KESTRUM_API std::string parent_folder(const std::string& path);

// A new folder of files that appears at its path complete or not at all: it
// is built under a temporary name beside the target and renamed into place,
// never over anything that exists there (not even an empty folder).
class KESTRUM_API AtomicDirectory {
 public:
  // Creates the temporary folder with `bits` less the umask.
  explicit AtomicDirectory(std::string target, mode_t bits = 0777);
  ~AtomicDirectory();
  AtomicDirectory(const AtomicDirectory&) = delete;
  AtomicDirectory& operator=(const AtomicDirectory&) = delete;

  // A new file `name` (no folders) in the folder, written and synced.
  void add_file(const std::string& name, std::string_view data, FileMode mode = {});
  // Syncs the folder and renames it into place; OSError EEXIST when
  // something exists at the target. On failure everything built is removed.
  void commit();
  void discard() noexcept;

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  std::string target_, temp_;
  std::vector<std::string> files_;
};

// The temporary files and folders above are named
// ".<target name>.kestrum-<16 hex digits>.tmp" beside their target: the
// fixed mark makes them ours beyond doubt. A process killed in the middle of
// a write leaves one behind.
KESTRUM_API bool is_temporary_name(std::string_view name);
// A fresh such name beside path (random digits: it may exist already).
KESTRUM_API std::string temporary_name(const std::string& path);
// Renames the folder `from` to `to` unless something is at `to`; false with
// errno (EEXIST for an existing path) otherwise. Where the file system has
// no no-replace rename, only an empty folder appearing at `to` between the
// look and the rename could be replaced.
KESTRUM_API bool move_folder_new(const std::string& from, const std::string& to);

// Leftovers older than this belong to no live writer: a write takes seconds
// at most, and an hour leaves room for a slow network file system and for
// clocks that differ between machines sharing a folder.
inline constexpr std::chrono::seconds kLeftoverAge{3600};

// Removes the leftovers in dir older than kLeftoverAge: temporary files, and
// temporary folders with the files in them. Never follows a link, never
// touches another name, and ignores every error (another process may remove
// the same leftover first).
KESTRUM_API void remove_leftovers(const std::string& dir);

// remove_leftovers once per process and folder, so that a large folder is
// scanned on its first write only; later calls for it cost an open, a stat
// and a look-up of its file handle. A folder deleted and made again is a
// new folder, looked at again; so is one forgotten among the many a process
// wrote into (below).
KESTRUM_API void remove_leftovers_once(const std::string& dir);

// How many folders remove_leftovers_once remembers by their file handles
// (150 to 200 bytes each, under 1 MB in all); beyond that the one used least
// recently is forgotten, and looked at again on its next write.
inline constexpr std::size_t kFoldersRemembered = 4096;

// How many folders remove_leftovers_once holds open at most, on file
// systems that give no file handle to know a folder by.
inline constexpr std::size_t kFoldersHeldOpen = 32;

// Forces a folder's entries (a rename into it) to the storage device.
// Folders that cannot be opened or synced by their file system are skipped.
KESTRUM_API void sync_directory(const std::string& dir);

// The steps at which a test can make the writer fail, to check that every
// failure path leaves the target whole and no temporary file behind.
namespace atomic_file_testing {
enum class Step { kCreate, kWrite, kSync, kClose, kRename, kSyncDirectory };
// Returns the errno to fail `step` with, or 0 to let it run.
using FaultHook = int (*)(Step step);
// Installs a hook (nullptr removes it). For tests only; not thread-safe.
KESTRUM_API void set_fault_hook(FaultHook hook);
// remove_leftovers_once as on a file system that gives no file handles.
KESTRUM_API void set_without_file_handles(bool without);
// How many folders remove_leftovers_once remembers now, by either record.
KESTRUM_API std::size_t folders_remembered();
// Runs `while_held` holding the lock of that record.
KESTRUM_API void hold_folders_remembered(const std::function<void()>& while_held);
}  // namespace atomic_file_testing

}  // namespace kestrum
