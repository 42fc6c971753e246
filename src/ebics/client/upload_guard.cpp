#include "ebics/client/upload_guard.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace kestrum::ebics {

// Why a wait for a claim never closes a cycle of waits: a thread waits for
// another thread's claim only while it holds no claim and no client's turn,
// so no other thread can be waiting for it, and a thread that nobody waits
// for is part of no cycle. Taking a claim first and a turn after it is
// safe for the same reason: the turn's holder, holding a turn, never waits
// for the claim.

struct UploadClaim::State {
  enum class End { kInProgress, kCompleted, kNotAtBank, kUnknown };
  explicit State(std::thread::id thread) : owner(thread) {}
  std::thread::id owner;
  // In a child of fork(): the upload ran on a thread of the parent and ends
  // only there.
  bool parents = false;
  bool may_be_at_bank = false;
  std::optional<std::string> order_id;
  End end = End::kInProgress;
};

namespace {

using End = UploadClaim::State::End;

class ProcessUploads final : public RecentUploads {
 public:
  bool contains(const std::string& digest) const override {
    std::lock_guard lock(mutex);
    for (const auto& d : digests_)
      if (d == digest) return true;
    return false;
  }
  void add(const std::string& digest) override {
    std::lock_guard lock(mutex);
    digests_.push_back(digest);
    if (digests_.size() > kRecentUploads) digests_.pop_front();
  }

  mutable std::mutex mutex;  // the fork handlers hold it across fork()

 private:
  std::deque<std::string> digests_;
};

// The uploads in progress in the process, by digest.
struct Claims {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<std::string, std::shared_ptr<UploadClaim::State>> held;
};

// Both live as long as the process: made when the library loads, so that a
// child of fork() makes neither.
ProcessUploads& process_uploads() {
  static ProcessUploads* store = new ProcessUploads();
  return *store;
}

Claims& claims() {
  static Claims* all = new Claims();
  return *all;
}

thread_local int turns_held = 0;
thread_local int claims_held = 0;

// The locks are held across fork(), so that the child finds the claims and
// the digests as one thread left them, never half-changed.
void before_fork() noexcept {
  claims().mutex.lock();
  process_uploads().mutex.lock();
}

void after_fork_in_parent() noexcept {
  process_uploads().mutex.unlock();
  claims().mutex.unlock();
}

// Allocates nothing: the child of a threaded process may find the heap's
// lock held by a thread that does not exist there.
void after_fork_in_child() noexcept {
  Claims& all = claims();
  const std::thread::id me = std::this_thread::get_id();
  for (auto& entry : all.held)
    if (entry.second->owner != me) entry.second->parents = true;
  // Threads of the parent may have been waiting on it; the child has none
  // of them, and a waiter that never leaves would hold up a notify.
  new (&all.released) std::condition_variable();
  process_uploads().mutex.unlock();
  all.mutex.unlock();
}

const bool fork_handlers = [] {
  claims();
  process_uploads();
  return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}();

}  // namespace

RecentUploads::~RecentUploads() = default;

RecentUploads& recent_uploads() { return process_uploads(); }

void enter_transaction() noexcept { ++turns_held; }
void leave_transaction() noexcept { --turns_held; }

std::string unknown_outcome(const std::optional<std::string>& order_id) {
  std::string id = order_id && !order_id->empty() ? " (order id " + *order_id + ")" : "";
  return "an upload of the same data on another thread ended without an answer from the bank: the bank may hold it" +
         id + "; find out with HAC() or PTK() before sending it again";
}

// Claimed first, then looked up: a commit adds to the recent uploads before
// it lets go of its claim, so an upload of the same data that waited for it
// finds it there.
UploadClaim::UploadClaim(RecentUploads& recent, std::string digest, const Wait& wait)
    : recent_(recent), digest_(std::move(digest)) {
  (void)fork_handlers;
  Claims& all = claims();
  const std::thread::id me = std::this_thread::get_id();
  for (;;) {
    std::shared_ptr<State> other;
    std::string refusal;
    {
      std::lock_guard lock(all.mutex);
      auto [at, claimed] = all.held.try_emplace(digest_);
      if (claimed) {
        try {
          at->second = std::make_shared<State>(me);
        } catch (...) {
          all.held.erase(at);
          throw;
        }
        state_ = at->second;
        break;
      }
      other = at->second;
      if (other->parents)
        refusal = unknown_outcome(other->order_id);
      else if (other->owner == me)  // waiting for itself would never end
        refusal = "document already uploaded";
      else if (turns_held > 0 || claims_held > 0)
        refusal = "an upload of the same data is in progress on another thread";
    }
    if (!refusal.empty()) throw ValueError(refusal);

    wait([&all, &other](std::chrono::milliseconds slice) {
      std::unique_lock lock(all.mutex);
      return all.released.wait_for(lock, slice, [&] { return other->end != End::kInProgress; });
    });
    {
      std::lock_guard lock(all.mutex);
      if (other->end == End::kUnknown) refusal = unknown_outcome(other->order_id);
    }
    if (!refusal.empty()) throw ValueError(refusal);
    // Completed (a recent upload now) or not at the bank: claimed anew,
    // unless another waiter was first.
  }
  ++claims_held;
  bool known;
  try {
    known = recent_.contains(digest_);
  } catch (...) {
    release(false);
    throw;
  }
  if (known) {
    release(false);
    throw ValueError("document already uploaded");
  }
}

UploadClaim::~UploadClaim() { release(false); }

void UploadClaim::set_order_id(const std::string& id) {
  std::lock_guard lock(claims().mutex);
  state_->order_id = id;
}

void UploadClaim::set_may_be_at_bank(bool value) {
  std::lock_guard lock(claims().mutex);
  state_->may_be_at_bank = value;
}

// Should add() throw, the destructor lets go of the claim.
void UploadClaim::commit() {
  recent_.add(digest_);
  release(true);
}

void UploadClaim::release(bool completed) noexcept {
  if (!state_) return;
  Claims& all = claims();
  {
    std::lock_guard lock(all.mutex);
    state_->end = completed ? End::kCompleted : state_->may_be_at_bank ? End::kUnknown : End::kNotAtBank;
    auto at = all.held.find(digest_);
    if (at != all.held.end() && at->second == state_) all.held.erase(at);
  }
  all.released.notify_all();
  state_.reset();
  --claims_held;
}

}  // namespace kestrum::ebics
