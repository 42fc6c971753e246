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

TEST(SharedObjectsLock, ForkHoldWaitsForTheChangeInsideAndKeepsOthersOut) {
  EXPECT_EQ(in_child([] {
              SharedObjectsLock& lock = shared_objects_lock();
              std::atomic<bool> inside{false}, done{false};
              std::thread change([&] {
                std::unique_lock changing(lock);
                inside = true;
                std::this_thread::sleep_for(50ms);
                done = true;
              });
              while (!inside) std::this_thread::sleep_for(1ms);
              lock.hold_changes_for_fork();
              if (!done) return 1;
              change.join();
              if (lock.try_lock()) return 2;
              { std::shared_lock reading(lock); }  // reads go on
              lock.release_changes_after_fork();
              if (!lock.try_lock()) return 3;
              lock.unlock();
              return 0;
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
