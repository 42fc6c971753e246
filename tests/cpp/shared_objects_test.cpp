#include "core/shared_objects.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/fork_safe_mutex.hpp"
#include "fork_child.hpp"

using namespace kestrum;
using fork_child::forked_now;
using namespace std::chrono_literals;

namespace {

// The lock is the process's: each case runs in a child of its own, which
// exits with the case's code (0 when it held).
int in_child(const std::function<int()>& run) {
  pid_t child = fork();
  if (child == 0) _exit(run());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(SharedObjectsLock, ChangeGetsInWhileReadersKeepComing) {
  EXPECT_EQ(in_child([] {
              SharedObjectsLock& lock = shared_objects_lock();
              std::atomic<bool> stop{false};
              // Two readers in relay: each ends its read only once the other
              // has begun one since, so the lock is never free of readers,
              // unless the other cannot begin it, waiting behind the change:
              // then it ends after a second.
              std::atomic<int> begun{0};
              std::vector<std::thread> readers;
              for (int i = 0; i < 2; ++i)
                readers.emplace_back([&] {
                  while (!stop) {
                    std::shared_lock reading(lock);
                    const int mine = ++begun;
                    for (auto until = std::chrono::steady_clock::now() + 1s;
                         begun == mine && !stop && std::chrono::steady_clock::now() < until;)
                      std::this_thread::sleep_for(100us);
                  }
                });
              while (begun < 4) std::this_thread::sleep_for(1ms);
              std::atomic<bool> changed{false};
              std::thread change([&] {
                std::unique_lock changing(lock);
                changed = true;
              });
              // Reads that do not wait behind it keep the change out for
              // good; else it gets in within the second above.
              for (auto until = std::chrono::steady_clock::now() + 30s;
                   !changed && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(1ms);
              const bool got_in = changed;
              stop = true;
              for (auto& t : readers) t.join();
              change.join();
              return got_in ? 0 : 1;
            }),
            0);
}

TEST(SharedObjectsLock, ReaderReadsAgainWhileChangeWaits) {
  EXPECT_EQ(in_child([] {
              SharedObjectsLock& lock = shared_objects_lock();
              std::shared_lock outer(lock);
              std::atomic<bool> changed{false};
              std::thread change([&] {
                std::unique_lock changing(lock);
                changed = true;
              });
              std::this_thread::sleep_for(20ms);
              { std::shared_lock inner(lock); }  // never waits for the change
              if (changed) return 1;
              outer.unlock();
              change.join();
              return changed ? 0 : 2;
            }),
            0);
}

TEST(SharedObjectsLock, ChangeReadsAgain) {
  EXPECT_EQ(in_child([] {
              SharedObjectsLock& lock = shared_objects_lock();
              std::unique_lock changing(lock);
              { std::shared_lock reading(lock); }
              changing.unlock();
              return lock.try_lock() ? 0 : 1;
            }),
            0);
}

TEST(SharedObjectsLock, ChildHoldsWhatItsThreadHeld) {
  EXPECT_EQ(in_child([] {
              SharedObjectsLock& lock = shared_objects_lock();
              std::atomic<bool> reading{false}, stop{false};
              std::thread reader([&] {
                std::shared_lock read(lock);
                reading = true;
                while (!stop) std::this_thread::sleep_for(1ms);
              });
              while (!reading) std::this_thread::sleep_for(1ms);
              // The other thread's read does not reach the child.
              int code = forked_now([&] {
                if (!lock.try_lock()) return 1;
                lock.unlock();
                std::shared_lock read(lock);
                return 0;
              });
              if (code != 0) return code;
              // This thread's own read does.
              std::shared_lock own(lock);
              code = forked_now([&] {
                if (lock.try_lock()) return 3;
                lock.unlock_shared();
                if (!lock.try_lock()) return 4;
                lock.unlock();
                return 0;
              });
              stop = true;
              reader.join();
              return code;
            }),
            0);
}

// A change that must hold something else before it changes (the GIL) waits
// without taking the lock; reads that come meanwhile wait behind it until it
// has taken it, and a child forked meanwhile finds the lock free.
TEST(SharedObjectsLock, WaitingChangeKeepsLaterReadsOutUntilItTakesTheLock) {
  EXPECT_EQ(in_child([] {
              SharedObjectsLock& lock = shared_objects_lock();
              std::atomic<bool> may_start{false}, take{false}, later_read{false};
              std::shared_lock first(lock);
              std::thread change([&] {
                lock.wait_to_change();
                may_start = true;
                while (!take) std::this_thread::sleep_for(1ms);
                if (lock.try_lock()) lock.unlock();
              });
              std::this_thread::sleep_for(20ms);
              if (may_start) return 1;  // the read inside goes first
              std::thread reader([&] {
                std::shared_lock read(lock);
                later_read = true;
              });
              if (forked_now([&] {
                    lock.unlock_shared();  // this thread's own read
                    std::shared_lock read(lock);
                    return 0;
                  }) != 0)
                return 2;
              first.unlock();
              for (auto until = std::chrono::steady_clock::now() + 60s; !may_start;)
                if (std::chrono::steady_clock::now() > until) return 3;
              std::this_thread::sleep_for(20ms);
              if (later_read) return 4;  // waits behind the change
              take = true;
              change.join();
              reader.join();
              return later_read ? 0 : 5;
            }),
            0);
}

TEST(ForkSafeMutex, ChildFindsItFree) {
  EXPECT_EQ(in_child([] {
              static ForkSafeMutex mutex;
              std::atomic<bool> stop{false};
              std::atomic<int> held{0};
              std::thread holder([&] {
                while (!stop) {
                  std::lock_guard hold(mutex);
                  ++held;
                  std::this_thread::sleep_for(5ms);
                }
              });
              while (held < 2) std::this_thread::sleep_for(1ms);
              const int code = forked_now([] { return mutex.try_lock() ? 0 : 1; });
              stop = true;
              holder.join();
              return code;
            }),
            0);
}

}  // namespace
