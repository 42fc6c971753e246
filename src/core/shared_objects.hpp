// The lock of objects that callers may use from several threads at once:
// accounts, payment documents, mandates, the mandate store and DATEV file
// sets. Long work that only reads such objects (rendering a payment file,
// writing DATEV files, issuing mandate forms) may run beside the caller's
// other threads; it holds this lock shared, and every change to those
// objects holds it exclusively, so that no change lands in the middle of it.
//
// A change waits only for the reads already inside: reads that come while it
// waits wait behind it, so that threads that keep reading never starve it.
// A thread that reads or changes already passes a further read at once (the
// work's callbacks, a log handler, may read again); one that reads must not
// change.
//
// fork(): os.fork()'s hooks wait until no other thread is in a change, which
// the library makes with the GIL but which may run Python code (a log
// handler, the bank-data package) that gives it up, and keep changes out
// until the fork is done, so that the child finds every shared object whole.
// Reads go on: they change nothing, and fork does not wait for them. The
// child finds the lock as its one thread holds it.
#pragma once
#include <condition_variable>
#include <mutex>

#include "core/errors.hpp"

namespace kestrum {

class KESTRUM_API SharedObjectsLock {
 public:
  SharedObjectsLock() = default;
  SharedObjectsLock(const SharedObjectsLock&) = delete;
  SharedObjectsLock& operator=(const SharedObjectsLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  bool try_lock();
  void unlock();

  // Waits until no other thread is in a change (call it without the GIL)
  // and keeps changes out until release_changes_after_fork.
  void hold_changes_for_fork();
  void release_changes_after_fork();

 private:
  friend struct SharedObjectsFork;
  bool change_may_start() const;

  std::mutex mutex_;  // of the fields below; held only briefly
  std::condition_variable changed_;
  int readers_ = 0;  // threads inside a read
  bool changing_ = false;
  int changes_waiting_ = 0;
  int fork_holds_ = 0;
};

KESTRUM_API SharedObjectsLock& shared_objects_lock();

}  // namespace kestrum
