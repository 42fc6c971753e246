// The lock of objects that callers may use from several threads at once:
// accounts, payment documents, mandates, the mandate store and DATEV file
// sets. Long work that only reads such objects (rendering a payment file,
// writing DATEV files, issuing mandate forms) may run beside the caller's
// other threads; it holds this lock shared, and every change to those
// objects holds it exclusively, so that no change lands in the middle of it.
//
// A change waits only for the reads already inside: reads that come while it
// waits wait behind it, so that threads that keep reading never starve it.
// A thread that reads or changes already passes a further read at once; one
// that reads must not change.
//
// Nothing that holds this lock runs code of the program's (a log handler, a
// finalizer, the bank-data package, a table of its own class): that code may
// change or read shared objects itself, fork, or wait for a lock of the
// program's. The Python boundary takes the lock for a change only while it
// holds the GIL, and keeps the GIL until the change is done: so at a fork,
// which the forking thread makes with the GIL, no change is halfway, and the
// child finds every shared object whole and the lock as its one thread held
// it.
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
  // Takes the lock for a change when no read or change is inside. A thread
  // that waited in wait_to_change stops waiting once it has it.
  bool try_lock();
  void unlock();

  // Waits until a change may start, without taking the lock: the change
  // waits, so reads that come from now on wait behind it, until this thread
  // takes the lock (try_lock). For a taker that must hold something else
  // first (the GIL) before it changes anything.
  void wait_to_change();

  // Whether the calling thread holds the lock, shared or exclusively.
  static bool held_by_this_thread() noexcept;

 private:
  friend struct SharedObjectsFork;
  bool change_may_start() const;
  void wait_as_change(std::unique_lock<std::mutex>& hold);
  void take_for_change();

  std::mutex mutex_;  // of the fields below; held only briefly
  std::condition_variable changed_;
  int readers_ = 0;  // threads inside a read
  bool changing_ = false;
  int changes_waiting_ = 0;
};

KESTRUM_API SharedObjectsLock& shared_objects_lock();

}  // namespace kestrum
