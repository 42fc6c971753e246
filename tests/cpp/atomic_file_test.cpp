// The atomic file writer: the target holds the old or the whole new content,
// with its permissions from the start, and no temporary file survives.
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

using namespace kestrum;
using Step = atomic_file_testing::Step;
namespace fs = std::filesystem;

namespace {

// What the fault hook does: fail one step with an errno, and note the
// permissions of the temporary file when the first byte is written.
struct Fault {
  // Step the hook fails. The default kCreate does nothing by itself, because err is 0 and the hook
  // then returns 0 for every step.
  Step step = Step::kCreate;
  // The errno returned for fault.step. 0 lets that step go through.
  int err = 0;
  fs::path dir;
  // Permission bits of the temporary file as first seen at a kWrite step. 0 means none has been
  // seen yet, and only then does the hook look again.
  mode_t mode_at_write = 0;
};
// One shared instance, because the hook receives nothing but the step. SetUp resets it for each
// test, so no fault carries over.
Fault fault;

// Installed as the writer's fault hook. It returns the errno that the current step is to fail
// with, or 0.
int hook(Step step) {
  // The first write step scans the folder for a regular file ending in ".tmp". lstat keeps links
  // out, and the size check rules out a file named just ".tmp". The mode found shows what the
  // temporary file held before any content reached it.
  if (step == Step::kWrite && fault.mode_at_write == 0) {
    for (const auto& e : fs::directory_iterator(fault.dir)) {
      struct stat st;
      std::string name = e.path().filename().string();
      if (name.size() > 4 && name.ends_with(".tmp") && ::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        fault.mode_at_write = st.st_mode & 07777;
    }
  }
  return step == fault.step ? fault.err : 0;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parameterised test names contain '/', which would otherwise make a nested path. Each test
    // then gets a folder of its own.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests
    // The pid keeps concurrent test runs apart. remove_all clears whatever a previous run under
    // the same name left behind.
    dir = fs::temp_directory_path() / ("kestrum-atomic-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    target = (dir / "data.bin").string();
    fault = Fault{};
    fault.dir = dir;
    atomic_file_testing::set_fault_hook(hook);
    // Pins the umask so that default modes come out predictable, for example 0666 masked by 022
    // gives 0644. TearDown restores the old value.
    old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask);
    atomic_file_testing::set_fault_hook(nullptr);
    // These testing switches hold for the whole process, so they are reset even for tests that
    // never touched them.
    atomic_file_testing::set_without_file_handles(false);
    fs::remove_all(dir);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // Sorted, so the comparisons with literal vectors do not depend on the order the directory lists
  // its entries in.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Only permission, setuid, setgid and sticky bits; the file type is masked off.
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir;
  std::string target;
  mode_t old_umask = 022;
};

TEST_F(AtomicFileTest, ReplacesOrCreatesTheTarget) {
  write_file_atomically(target, "first");
  EXPECT_EQ(read(target), "first");
  // 18 bytes with an embedded zero: the content is written by its length, not up to the first NUL.
  write_file_atomically(target, std::string("second\0with a zero", 18));
  EXPECT_EQ(read(target), std::string("second\0with a zero", 18));
  // Streamed in pieces, empty pieces included.
  AtomicFile f(target);
  // An empty piece must be accepted and must add nothing: "a" + "" + "bc" gives "abc".
  for (std::string_view piece : {"a", "", "bc"}) f.write(piece);
  // The old content stays visible until commit.
  EXPECT_EQ(read(target), std::string("second\0with a zero", 18));  // nothing visible before commit
  f.commit();
  EXPECT_EQ(read(target), "abc");
  EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
}

// kRefuse treats a file, a folder and a dangling link alike. Each throws EEXIST naming the given
// path, and each is left as it was, although the link leads nowhere.
TEST_F(AtomicFileTest, RefusesEveryExistingPath) {
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  put(target, "old");
  for (std::string path : {target, (dir / "folder").string(), (dir / "dangling").string()}) {
    SCOPED_TRACE(path);
    try {
      write_file_atomically(path, "new", {}, Existing::kRefuse);
      FAIL() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.err(), EEXIST);
      EXPECT_EQ(e.filename(), path);
    }
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "data.bin", "folder"}));

  // A path where nothing exists goes through under kRefuse.
  write_file_atomically((dir / "fresh").string(), "new", {}, Existing::kRefuse);
  EXPECT_EQ(read(dir / "fresh"), "new");
}

struct ModeCase {
  mode_t umask;
  FileMode mode;
  mode_t expected;
};

class AtomicFileMode : public AtomicFileTest, public ::testing::WithParamInterface<ModeCase> {};

// fault.mode_at_write shows the mode was set before the first byte, not afterwards. Examples:
// FileMode{} under umask 077 gives 0666 & ~077 = 0600. with_umask(0640) under 027 gives 0640.
// exactly(0664) ignores the umask of 077.
TEST_P(AtomicFileMode, HoldsItsPermissionsBeforeTheFirstByte) {
  const ModeCase& c = GetParam();
  ::umask(c.umask);
  put(target, "old");
  ::chmod(target.c_str(), 0604);  // a replaced file's mode is not inherited
  write_file_atomically(target, "secret", c.mode);
  EXPECT_EQ(fault.mode_at_write, c.expected) << std::oct << fault.mode_at_write;
  EXPECT_EQ(mode_of(target), c.expected) << std::oct << mode_of(target);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicFileMode,
                         ::testing::Values(ModeCase{022, FileMode{}, 0644}, ModeCase{077, FileMode{}, 0600},
                                           ModeCase{027, FileMode::with_umask(0640), 0640},
                                           ModeCase{022, FileMode::exactly(0600), 0600},
                                           ModeCase{077, FileMode::exactly(0664), 0664},
                                           ModeCase{0, FileMode::exactly(0400), 0400}));

// of_existing follows the link to data.bin and takes its bits as exact. For a missing path it
// returns the fallback given.
TEST_F(AtomicFileTest, ExistingModeIsKeptOrDefaults) {
  put(target, "old");
  ::chmod(target.c_str(), 0660);
  fs::create_symlink(target, dir / "link");
  FileMode kept = FileMode::of_existing((dir / "link").string());
  EXPECT_TRUE(kept.exact);
  EXPECT_EQ(kept.bits, 0660u);
  write_file_atomically(target, "new", kept);
  EXPECT_EQ(mode_of(target), 0660u);

  FileMode none = FileMode::of_existing((dir / "missing").string(), FileMode::exactly(0600));
  EXPECT_TRUE(none.exact);
  EXPECT_EQ(none.bits, 0600u);
}

// A failure at any step up to the rename leaves the old file whole and the
// folder as it was.
class AtomicFileFailure : public AtomicFileTest, public ::testing::WithParamInterface<std::tuple<Step, Existing>> {};

// ENOSPC is injected at each step, for both Existing modes. With kRefuse the write goes to target
// + ".new", since data.bin would simply be refused. The final entry list shows that no ".new" file
// and no temporary survive.
TEST_P(AtomicFileFailure, LeavesTheOldFileAndNoTemporary) {
  auto [step, existing] = GetParam();
  put(target, "old content");
  fault.step = step;
  fault.err = ENOSPC;
  try {
    write_file_atomically(existing == Existing::kReplace ? target : target + ".new", "new content", {}, existing);
    FAIL() << "no error";
  } catch (const OSError& e) { EXPECT_EQ(e.err(), ENOSPC); }
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
}

INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileFailure,
                         ::testing::Combine(::testing::Values(Step::kCreate, Step::kWrite, Step::kSync, Step::kClose,
                                                              Step::kRename),
                                            ::testing::Values(Existing::kReplace, Existing::kRefuse)));

// The AtomicFile is destroyed by the unwinding without a commit, and the half-written content must
// vanish.
TEST_F(AtomicFileTest, AnExceptionBeforeCommitDiscardsTheNewFile) {
  put(target, "old");
  try {
    AtomicFile f(target, FileMode::exactly(0600));
    f.write("half of it");
    throw std::runtime_error("the producer failed");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
}

// A directory sync fails only after the rename. EIO is reported as FileInPlaceError although "new"
// is already in place. EINVAL is taken as a file system unable to sync folders and is not raised.
TEST_F(AtomicFileTest, FolderSyncErrorsAfterTheRename) {
  put(target, "old");
  // An I/O error is reported although the new file is in place.
  fault.step = Step::kSyncDirectory;
  fault.err = EIO;
  EXPECT_THROW(write_file_atomically(target, "new"), FileInPlaceError);
  EXPECT_EQ(read(target), "new");
  // A file system that cannot sync folders is no failure.
  fault.err = EINVAL;
  EXPECT_NO_THROW(write_file_atomically(target, "newer"));
  EXPECT_EQ(read(target), "newer");
  EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
}

// The error names the path the caller gave, not the temporary file inside the missing folder.
TEST_F(AtomicFileTest, AMissingFolderIsReportedUnderTheTargetName) {
  std::string missing = (dir / "no" / "such.pdf").string();
  try {
    write_file_atomically(missing, "x");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), ENOENT);
    EXPECT_EQ(e.filename(), missing);
  }
}

// The temporary form adds 30 bytes around the base name ("." before, ".kestrum-", 16 hex digits
// and ".tmp" after). With a 250-byte name the result would exceed the usual 255-byte limit, so the
// writer must shorten it and still produce a name in its own form.
TEST_F(AtomicFileTest, ALongNameStillGetsATemporarySibling) {
  std::string path = (dir / std::string(250, 'n')).string();
  write_file_atomically(path, "x");
  EXPECT_EQ(read(path), "x");
}

// --- folders ---

TEST_F(AtomicFileTest, AFolderAppearsWithAllItsFiles) {
  std::string out = (dir / "set").string();
  {
    // Until commit, nothing exists at the folder's path. Afterwards the folder has 0755 (umask
    // 022) and B has its exact 0600.
    AtomicDirectory d(out);
    d.add_file("A", "1");
    d.add_file("B", "22", FileMode::exactly(0600));
    EXPECT_FALSE(fs::exists(out));
    d.commit();
  }
  EXPECT_EQ(read(dir / "set" / "A"), "1");
  EXPECT_EQ(read(dir / "set" / "B"), "22");
  EXPECT_EQ(mode_of(dir / "set" / "B"), 0600u);
  EXPECT_EQ(mode_of(dir / "set"), 0755u);
  EXPECT_EQ(entries(), std::vector<std::string>{"set"});
}

// Even an empty folder or a plain file at the path makes commit throw EEXIST, and both are left
// untouched.
TEST_F(AtomicFileTest, AFolderNeverTakesThePlaceOfAnything) {
  fs::create_directory(dir / "empty");
  put(target, "old");
  for (std::string path : {(dir / "empty").string(), target}) {
    SCOPED_TRACE(path);
    AtomicDirectory d(path);
    d.add_file("A", "1");
    try {
      d.commit();
      FAIL() << "no error";
    } catch (const OSError& e) { EXPECT_EQ(e.err(), EEXIST); }
  }
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"data.bin", "empty"}));
}

class AtomicDirectoryFailure : public AtomicFileTest, public ::testing::WithParamInterface<Step> {};

// Whatever step fails with EIO, the test folder ends up empty: neither the set nor its temporary
// folder remains.
TEST_P(AtomicDirectoryFailure, LeavesNothingBehind) {
  fault.step = GetParam();
  fault.err = EIO;
  auto build = [&] {
    AtomicDirectory d((dir / "set").string());
    d.add_file("A", "1");
    d.add_file("B", "2");
    d.commit();
  };
  EXPECT_THROW(build(), OSError);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// The folder's own sync runs before its rename, so it fails the commit.
INSTANTIATE_TEST_SUITE_P(Steps, AtomicDirectoryFailure,
                         ::testing::Values(Step::kCreate, Step::kWrite, Step::kSync, Step::kClose, Step::kSyncDirectory,
                                           Step::kRename));

// --- leftovers of killed writers ---

// Runs `write` in a child process, which kills itself in the middle of the
// write, so that its temporary file or folder stays as a crash leaves it;
// returns the name of what it left.
std::string killed_while(const fs::path& dir, const std::function<void()>& write) {
  // Names present before the fork, so the leftover can be found as the one new name afterwards.
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path().filename().string());
  pid_t pid = ::fork();
  // The child is expected to die inside write(). The kill and _exit after it only stop the child
  // from running on into the test framework.
  if (pid == 0) {
    write();
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGKILL leaves no chance for destructors, so what remains is exactly what a crash leaves
  // behind.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(before.begin(), before.end(), name) == before.end()) return name;
  }
  ADD_FAILURE() << "nothing left behind";
  return {};
}

// Sets access and modification times `seconds` into the past. AT_SYMLINK_NOFOLLOW ages a link
// itself, not the thing it leads to.
void age(const fs::path& p, std::time_t seconds) {
  struct timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Accepted: ".", a non-empty base (even "."), ".kestrum-", exactly 16 lowercase hex digits,
// ".tmp". An empty base, uppercase digits, 15 or 17 digits, a non-hex digit, a missing prefix or a
// changed suffix are all rejected.
TEST(TemporaryName, OnlyTheWritersOwnForm) {
  for (std::string_view name : {".data.bin.kestrum-0123456789abcdef.tmp", ".x.kestrum-ffffffffffffffff.tmp",
                                "...kestrum-0000000000000000.tmp", ".a.b.kestrum-0123456789abcdef.tmp"})
    EXPECT_TRUE(is_temporary_name(name)) << name;
  for (std::string_view name :
       {"", ".", "report.tmp", ".kestrum-0123456789abcdef.tmp", "..kestrum-0123456789abcdef.tmp",
        "data.kestrum-0123456789abcdef.tmp", ".data.kestrum-0123456789ABCDEF.tmp", ".data.kestrum-0123456789abcde.tmp",
        ".data.kestrum-0123456789abcdefa.tmp", ".data.kestrum-0123456789abcdeg.tmp",
        ".data.kestrum-0123456789abcdef.tmp~", ".data.kestrum-0123456789abcdef.TMP", ".data.0123456789abcdef.tmp",
        ".data.kestrum-0123456789abcdef", ".data-0123456789abcdef.tmp"})
    EXPECT_FALSE(is_temporary_name(name)) << name;
}

// The names the writers pick for a plain, a 250-byte and a hidden target all take the recognised
// form, so remove_leftovers can find them.
TEST_F(AtomicFileTest, TemporaryNamesAreRecognised) {
  for (std::string path : {target, (dir / std::string(250, 'n')).string(), (dir / ".hidden").string()}) {
    AtomicFile file(path);
    AtomicDirectory folder(path + "-set");
    EXPECT_TRUE(is_temporary_name(fs::path(file.temp_path()).filename().string())) << file.temp_path();
    EXPECT_TRUE(is_temporary_name(fs::path(folder.temp_path()).filename().string())) << folder.temp_path();
  }
}

// Four killed writers leave two files and two folders. The ages straddle kLeftoverAge by 60
// seconds, and only the two older leftovers may go.
TEST_F(AtomicFileTest, OldLeftoversOfKilledWritersGoAndNothingElse) {
  auto die = [] { ::kill(::getpid(), SIGKILL); };
  auto file = [&] {
    AtomicFile f(target);
    f.write("half");
    die();
  };
  auto folder = [&] {
    AtomicDirectory d((dir / "set").string());
    d.add_file("EV01", "half");
    die();
  };
  std::string old_file = killed_while(dir, file);
  std::string old_folder = killed_while(dir, folder);
  std::string new_file = killed_while(dir, file);
  std::string new_folder = killed_while(dir, folder);
  ASSERT_TRUE(fs::is_directory(dir / old_folder));
  ASSERT_TRUE(fs::exists(dir / old_folder / "EV01"));
  const std::time_t old = kLeftoverAge.count() + 60, recent = kLeftoverAge.count() - 60;
  age(dir / old_file, old);
  age(dir / old_folder, old);
  age(dir / new_file, recent);
  age(dir / new_folder, recent);

  // Look-alikes of other owners, just as old, and links in the writer's form
  // that lead elsewhere: none is touched, nor what a link leads to.
  std::vector<std::string> kept = {"report.tmp", ".data.bin.0123456789abcdef.tmp",
                                   ".data.bin.kestrum-0123456789ABCDEF.tmp", ".data.bin.kestrum-0123456789abcdef.tmp~"};
  for (const std::string& name : kept) put(dir / name, "user");
  fs::create_directory(dir / "elsewhere");
  put(dir / "elsewhere" / "keep", "user");
  // Links in the writer's form that lead elsewhere. Removing them must not reach into what they
  // lead to.
  fs::create_directory_symlink("elsewhere", dir / ".a.kestrum-1111111111111111.tmp");
  fs::create_symlink("elsewhere/keep", dir / ".b.kestrum-2222222222222222.tmp");
  kept.insert(kept.end(), {"elsewhere", ".a.kestrum-1111111111111111.tmp", ".b.kestrum-2222222222222222.tmp"});
  for (const std::string& name : kept) age(dir / name, old);
  // A folder in the writer's form holding a folder it never makes stays,
  // emptied of the files it did make.
  fs::create_directories(dir / ".c.kestrum-3333333333333333.tmp" / "sub");
  put(dir / ".c.kestrum-3333333333333333.tmp" / "f", "x");
  age(dir / ".c.kestrum-3333333333333333.tmp", old);
  kept.insert(kept.end(), {new_file, new_folder, ".c.kestrum-3333333333333333.tmp"});

  remove_leftovers(dir.string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(), kept);
  EXPECT_EQ(read(dir / "elsewhere" / "keep"), "user");
  EXPECT_EQ(read(dir / new_folder / "EV01"), "half");
  EXPECT_TRUE(fs::exists(dir / ".c.kestrum-3333333333333333.tmp" / "sub"));
  EXPECT_FALSE(fs::exists(dir / ".c.kestrum-3333333333333333.tmp" / "f"));
}

// A folder that stays is looked at once. One deleted and made again is a
// new folder, looked at again, though the file system may hand it the
// freed inode number (it nearly always does on ext4).
TEST_F(AtomicFileTest, LeftoversAreLookedForOncePerFolder) {
  const fs::path leftover = dir / ".x.kestrum-0123456789abcdef.tmp";
  for (bool handles : {true, false}) {
    SCOPED_TRACE(handles ? "known by file handle" : "held open");
    // Both ways a folder is recognised are tried: by file handle, and by a descriptor held open.
    atomic_file_testing::set_without_file_handles(!handles);
    // The folder is removed and recreated three times. Each time, the first call removes the aged
    // leftover and the second call must not look again.
    for (int made = 0; made < 3; ++made) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      for (bool removed : {true, false}) {
        put(leftover, "x");
        age(leftover, kLeftoverAge.count() + 60);
        // "/." names the same folder, so the writer must recognise it by identity, not by the path
        // string.
        remove_leftovers_once(dir.string() + "/.");  // the same folder by another name
        EXPECT_EQ(fs::exists(leftover), !removed) << "folder made " << made + 1 << " times";
      }
    }
  }
  // A missing path and a plain file are both accepted without throwing.
  remove_leftovers_once((dir / "missing").string());
  put(target, "x");
  remove_leftovers_once(target);  // not a folder: nothing happens
}

// Without file handles each remembered folder holds a descriptor. After twice kFoldersHeldOpen
// folders, the count in /proc/self/fd may grow by at most kFoldersHeldOpen.
TEST_F(AtomicFileTest, FoldersHeldOpenAreBounded) {
  atomic_file_testing::set_without_file_handles(true);
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_descriptors();
  for (std::size_t i = 0; i < 2 * kFoldersHeldOpen; ++i) {
    fs::create_directory(dir / std::to_string(i));
    remove_leftovers_once((dir / std::to_string(i)).string());
  }
  EXPECT_LE(open_descriptors() - before, static_cast<long>(kFoldersHeldOpen));
}

// A process may write into any number of folders: what it remembers of them
// stays bounded. A forgotten folder is looked at again; one in use all along
// is not forgotten.
TEST_F(AtomicFileTest, FoldersRememberedAreBounded) {
  // Thousands of fresh folders, made in memory where it can: some disks take
  // seconds to remove them. tmpfs never hands out a freed inode number again.
  const fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                            ? fs::path("/dev/shm") / dir.filename()
                            : dir / "many";
  fs::remove_all(base);
  fs::create_directory(base);
  // Removes base on every way out of the test, GTEST_SKIP included.
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove_all(path); }
  } removed{base};
  {
    // Probes whether base's file system gives file handles; the bound under test applies only
    // then.
    alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(AT_FDCWD, base.c_str(), handle, &mount_id, 0) != 0)
      GTEST_SKIP() << "the file system gives no file handles: folders are held open, bounded as tested above";
  }
  const fs::path first = base / "first", used = base / "used";
  for (const fs::path& folder : {first, used}) {
    fs::create_directory(folder);
    remove_leftovers_once(folder.string());
  }
  // The 100 extra folders push "first" out of memory. "used" is revisited every 1000 folders,
  // which keeps it remembered.
  for (std::size_t i = 0; i < kFoldersRemembered + 100; ++i) {
    const fs::path fresh = base / std::to_string(i);
    fs::create_directory(fresh);
    remove_leftovers_once(fresh.string());
    if (i % 1000 == 0) remove_leftovers_once(used.string());
  }
  // The count may exceed kFoldersRemembered by at most kFoldersHeldOpen.
  EXPECT_GE(atomic_file_testing::folders_remembered(), kFoldersRemembered);
  EXPECT_LE(atomic_file_testing::folders_remembered(), kFoldersRemembered + kFoldersHeldOpen);

  const std::string leftover = ".x.kestrum-0123456789abcdef.tmp";
  // A new leftover goes into both folders. "first" was forgotten, so it is looked at again and its
  // leftover goes; "used" is still remembered, so its leftover stays.
  for (const fs::path& folder : {first, used}) {
    put(folder / leftover, "x");
    age(folder / leftover, kLeftoverAge.count() + 60);
    remove_leftovers_once(folder.string());
  }
  EXPECT_FALSE(fs::exists(first / leftover)) << "the forgotten folder was not looked at again";
  EXPECT_TRUE(fs::exists(used / leftover)) << "the folder in use was looked at again";
}

// --- links and owners ---------------------------------------------------------------

TEST_F(AtomicFileTest, LinkTargetFollowsTheChainToItsEnd) {
  fs::create_directories(dir / "vault");
  put(dir / "vault" / "keys.json", "real");
  // A relative link resolves against the folder the link is in, giving dir/vault/keys.json.
  fs::create_symlink("vault/keys.json", dir / "second");  // relative to the link's folder
  fs::create_symlink(dir / "second", dir / "first");
  fs::create_symlink("../vault/none.json", dir / "vault" / "dangling");
  EXPECT_EQ(link_target((dir / "first").string()), (dir / "vault/keys.json").string());
  EXPECT_EQ(link_target(target), target);  // no link (and nothing there)
  // The dangling link's target is joined to its folder without normalising, so "../" stays in the
  // result.
  EXPECT_EQ(link_target((dir / "vault" / "dangling").string()), (dir / "vault/../vault/none.json").string());
  // A link leading to itself makes link_target throw ELOOP.
  fs::create_symlink("loop", dir / "loop");
  try {
    link_target((dir / "loop").string());
    FAIL();
  } catch (const OSError& e) { EXPECT_EQ(e.err(), ELOOP); }
}

// Only root may give a file away. With Ownership::kExisting the replaced file keeps its previous
// uid and gid, 65534. The default gives the new file to the writing process, uid 0.
TEST_F(AtomicFileTest, AReplacedFileKeepsItsOwnerWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process may give a file away";
  put(target, "old");
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  write_file_atomically(target, "new", FileMode::exactly(0600), Existing::kReplace, Ownership::kExisting);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  write_file_atomically(target, "newer", FileMode::exactly(0600));  // the process's own by default
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
