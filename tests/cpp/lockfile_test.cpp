#include "core/lockfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kestrum;
namespace fs = std::filesystem;

namespace {

// While set, every reading of the wall clock is an hour later than the one
// before: a clock stepped forward under a waiting lock.
std::atomic<bool> wall_clock_steps{false};
std::atomic<long> wall_clock_step{0};

}  // namespace

// Replaces the C library's clock for this test program; other clocks, and
// the wall clock while no step is set, read as ever.
extern "C" int clock_gettime(clockid_t clock, struct timespec* tp) noexcept {
  int r = static_cast<int>(::syscall(SYS_clock_gettime, clock, tp));
  if (r == 0 && clock == CLOCK_REALTIME && wall_clock_steps) tp->tv_sec += 3600 * ++wall_clock_step;
  return r;
}

namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kestrum-lock-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = (dir / "counter.txt").string();
    std::ofstream(file) << "41";
  }
  void TearDown() override { fs::remove_all(dir); }

  static double seconds(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  fs::path dir;
  std::string file;
};

}  // namespace

TEST_F(LockFileTest, OnlyAnExistingRegularFileCanBeLocked) {
  for (auto path : {(dir / "missing").string(), dir.string()}) {
    try {
      LockFile lock(path);
      FAIL() << path;
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "file does not exist"); }
  }
  fs::create_symlink(file, dir / "link");
  EXPECT_NO_THROW(LockFile((dir / "link").string()));
  EXPECT_FALSE(fs::exists(file + ".lock"));
}

TEST_F(LockFileTest, LockDirectoryIsTheNormalisedAbsolutePath) {
  fs::create_directories(dir / "sub");
  auto cwd = fs::current_path();
  fs::current_path(dir);
  LockFile lock("sub/..//./counter.txt");
  fs::current_path(cwd);  // later changes of directory do not move the lock
  EXPECT_EQ(lock.lock_dir(), (dir / "counter.txt.lock").string());
  EXPECT_EQ(lock.path(), "sub/..//./counter.txt");
  lock.lock();
  EXPECT_TRUE(fs::is_directory(dir / "counter.txt.lock"));
}

TEST_F(LockFileTest, SecondHolderWaitsOutItsTimeoutThenSucceedsAfterRelease) {
  LockFile first(file), second(file);
  first.lock();
  double waited = seconds([&] {
    try {
      second.lock();
      FAIL();
    } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "could not acquire lock"); }
  });
  EXPECT_GE(waited, 0.5);
  EXPECT_FALSE(second.locked());
  second.unlock();  // does not hold it: must not remove first's directory
  EXPECT_TRUE(fs::is_directory(first.lock_dir()));
  first.unlock();
  EXPECT_FALSE(fs::exists(first.lock_dir()));
  second.lock();
  EXPECT_TRUE(second.locked());
}

// The wait is timed by a steady clock: a wall clock that steps forward
// meanwhile does not end it early.
TEST_F(LockFileTest, TheWaitOutlastsStepsOfTheWallClock) {
  for (LockFile::Kind kind : {LockFile::Kind::kShared, LockFile::Kind::kOwned}) {
    LockFile first(file, 0.5, kind), second(file, 0.3, kind);
    first.lock();
    wall_clock_steps = true;
    bool taken = true;
    double waited = seconds([&] { taken = second.try_lock_within_timeout(); });
    wall_clock_steps = false;
    EXPECT_FALSE(taken);
    EXPECT_GE(waited, 0.3) << static_cast<int>(kind);
    first.unlock();
  }
}

TEST_F(LockFileTest, RelockingIsNotNestedAndUnlockToleratesAMissingDirectory) {
  LockFile lock(file);
  lock.lock();
  lock.lock();
  lock.unlock();
  EXPECT_FALSE(fs::exists(lock.lock_dir()));
  lock.lock();
  fs::remove(lock.lock_dir());
  EXPECT_NO_THROW(lock.unlock());
}

TEST_F(LockFileTest, StaleLockFromADeadProcessBlocksUntilRemoved) {
  pid_t child = fork();
  if (child == 0) {
    LockFile* lock = new LockFile(file);  // never destroyed: the process dies holding it
    lock->lock();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  LockFile lock(file, 0.1);
  EXPECT_THROW(lock.lock(), RuntimeError);
  EXPECT_THROW(lock.lock(), RuntimeError);
  fs::remove(file + ".lock");
  EXPECT_NO_THROW(lock.lock());
}

TEST_F(LockFileTest, PlainFileInPlaceOfTheDirectoryCountsAsHeld) {
  std::ofstream(file + ".lock") << "";
  LockFile lock(file, 0);
  EXPECT_THROW(lock.lock(), RuntimeError);
  lock.unlock();
  EXPECT_TRUE(fs::is_regular_file(file + ".lock"));
}

TEST_F(LockFileTest, OtherFailuresToCreateTheDirectoryAreOSErrors) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  LockFile lock(file);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  try {
    lock.lock();
    FAIL();
  } catch (const OSError& e) { EXPECT_EQ(e.err(), EACCES); }
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_FALSE(lock.locked());
}

TEST_F(LockFileTest, LockedFileHoldsTheLockWhileOpen) {
  {
    LockedFile counter(file, "r+");
    EXPECT_TRUE(fs::is_directory(file + ".lock"));
    int n = 0;
    ASSERT_EQ(std::fscanf(counter.file(), "%d", &n), 1);
    std::rewind(counter.file());
    std::fprintf(counter.file(), "%d", n + 1);
    LockFile other(file, 0);
    EXPECT_THROW(other.lock(), RuntimeError);
  }
  EXPECT_FALSE(fs::exists(file + ".lock"));
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "42");
}

TEST_F(LockFileTest, LockedFileReleasesTheLockWhenOpeningFails) {
  EXPECT_THROW(LockedFile(file, "q"), OSError);
  EXPECT_FALSE(fs::exists(file + ".lock"));
}

// --- owned locks (the key file) ---------------------------------------------------------

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr auto kOwned = LockFile::Kind::kOwned;

}  // namespace

TEST_F(LockFileTest, OwnedLockOfAFileNotYetThereAppearsWithItsOwnerAndLeavesNothing) {
  const std::string fresh = (dir / "keys.json").string();
  LockFile lock(fresh, 0, kOwned);
  lock.lock();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"counter.txt", "keys.json.lock"}));
  EXPECT_EQ(names_in(dir / "keys.json.lock"), std::vector<std::string>{"owner"});
  LockFile other(fresh, 0, kOwned), neighbour(fresh + "x", 0, kOwned);
  EXPECT_THROW(other.lock(), RuntimeError);  // a live holder, in this process too
  EXPECT_NO_THROW(neighbour.lock());         // another file's lock is another lock
  neighbour.unlock();
  lock.lock();  // held: at once
  lock.unlock();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"counter.txt"});
  other.lock();
  EXPECT_TRUE(other.locked());
}

// A holder that dies, however it dies, never blocks the next one: its lock
// is taken over at the first attempt, also with no time to wait at all.
TEST_F(LockFileTest, OwnedLockOfADeadHolderIsTakenOverAtOnce) {
  for (int signal : {0, SIGKILL}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      LockFile* lock = new LockFile(file, 0.5, kOwned);  // never destroyed
      lock->lock();
      if (write(ready[1], "x", 1) != 1) _exit(1);
      if (signal == 0) _exit(0);
      pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    LockFile waiting(file, 0, kOwned);
    if (signal != 0) {
      EXPECT_THROW(waiting.lock(), RuntimeError) << "its holder still lives";
      kill(child, signal);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(fs::is_directory(file + ".lock"));
    EXPECT_NO_THROW(waiting.lock()) << signal;
    waiting.unlock();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"counter.txt"});
  }
}

// A lock directory without owner file was made by hand or by the shared
// protocol: it is held, and never taken over.
TEST_F(LockFileTest, OwnedLockNeverTakesOverADirectoryWithoutOwner) {
  fs::create_directory(file + ".lock");
  LockFile lock(file, 0.1, kOwned);
  EXPECT_THROW(lock.lock(), RuntimeError);
  EXPECT_TRUE(fs::is_empty(file + ".lock"));
}
