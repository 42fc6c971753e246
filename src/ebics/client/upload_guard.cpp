#include "ebics/client/upload_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"

namespace kestrum::ebics {

// Why no wait for a claim closes a cycle of waits, and what that covers.
// A thread waits for another thread's claim only while it holds no claim,
// holds no client's turn and writes none of the library's log records. So
// nothing of the library's waits for that thread: not a claim's waiter, not
// a turn's, and not a thread that needs the lock of a log handler, which the
// handler holds while it runs on a record. A thread nobody waits for is part
// of no cycle. Taking a claim first and a turn after it is safe for the same
// reason: the turn's holder never waits for a claim.
// That covers the library's own holds only. A lock the library cannot see
// may still close a cycle: one the application holds around a call, or a
// log handler's lock held around the application's own record, whose
// handler uploads. Such a wait ends at its limit, the waiting client's
// time-out.

namespace {

constexpr const char* kInProgress = "an upload of the same data is in progress on another thread";
constexpr const char* kAlreadyUploaded = "document already uploaded";

struct ClaimState {
  explicit ClaimState(std::thread::id thread) : owner(thread) {}
  std::thread::id owner;
  // In a child of fork(): the upload ran on a thread of the parent and ends
  // only there.
  bool parents = false;
  std::optional<std::string> order_id;
  bool answered = false;  // the bank answered the initialisation
  std::optional<UploadOutcome> end;  // none while in progress
};

class ProcessUploads final : public RecentUploads {
 public:
  bool contains(const std::string& digest) const override {
    std::lock_guard lock(mutex);
    return std::find(digests_.begin(), digests_.end(), digest) != digests_.end();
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
  std::unordered_map<std::string, std::shared_ptr<ClaimState>> held;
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
thread_local const PreparingUpload* preparing = nullptr;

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

std::atomic<bool> fork_handlers{false};

bool register_fork_handlers() noexcept {
  return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}

// Registered when the library loads, before any thread of it claims. That
// can fail only for want of memory; the first claim then tries again, and
// refuses to go on without them.
const bool registered_at_load = [] {
  claims();
  process_uploads();
  fork_handlers = register_fork_handlers();
  return true;
}();

void require_fork_handlers() {
  (void)registered_at_load;
  if (fork_handlers.load(std::memory_order_acquire)) return;
  static std::mutex registering;
  std::lock_guard lock(registering);
  if (fork_handlers.load(std::memory_order_relaxed)) return;
  if (!register_fork_handlers()) throw RuntimeError("pthread_atfork failed");
  fork_handlers.store(true, std::memory_order_release);
}

std::string order_id_part(const std::optional<std::string>& order_id) {
  return order_id && !order_id->empty() ? " (order id " + *order_id + ")" : "";
}

}  // namespace

RecentUploads::~RecentUploads() = default;

RecentUploads& recent_uploads() { return process_uploads(); }

void enter_transaction() noexcept { ++turns_held; }
void leave_transaction() noexcept { --turns_held; }

PreparingUpload::PreparingUpload(const std::string& digest) noexcept : digest_(digest), outer_(preparing) {
  preparing = this;
}
PreparingUpload::~PreparingUpload() { preparing = outer_; }

bool PreparingUpload::on_this_thread(const std::string& digest) noexcept {
  for (const PreparingUpload* p = preparing; p != nullptr; p = p->outer_)
    if (p->digest_ == digest) return true;
  return false;
}

std::string unknown_outcome(const std::optional<std::string>& order_id) {
  return "an upload of the same data on another thread ended without an answer from the bank: the bank may hold it" +
         order_id_part(order_id) + "; find out with HAC() or PTK() before sending it again";
}

std::string parent_upload(const std::optional<std::string>& order_id, bool answered) {
  std::string id = order_id_part(order_id);
  if (id.empty() && !answered) id = ", before the bank had answered it";
  return "an upload of the same data was in progress in the parent process at fork()" + id +
         ": this process cannot learn how it ends; find out with HAC() or PTK() before sending it again";
}

// Claimed first, then looked up: an upload that completes adds to the
// recent uploads before it lets go of its claim.
UploadClaim::UploadClaim(RecentUploads& recent, std::string digest, const Wait& wait,
                         std::chrono::milliseconds limit)
    : recent_(recent), digest_(std::move(digest)) {
  require_fork_handlers();
  // Started inside this thread's own upload of the data, before it claimed
  // it: waiting for itself would never end.
  if (PreparingUpload::on_this_thread(digest_)) throw ValueError(kAlreadyUploaded);
  Claims& all = claims();
  const std::thread::id me = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<ClaimState> other;
    std::string refusal;
    {
      std::lock_guard lock(all.mutex);
      auto [at, claimed] = all.held.try_emplace(digest_);
      if (claimed) {
        try {
          at->second = std::make_shared<ClaimState>(me);
        } catch (...) {
          all.held.erase(at);
          throw;
        }
        held_ = true;
        break;
      }
      other = at->second;
      if (other->parents)
        refusal = parent_upload(other->order_id, other->answered);
      else if (other->owner == me)
        refusal = kAlreadyUploaded;
      else if (turns_held > 0 || claims_held > 0 || log::writing_record())
        refusal = kInProgress;
    }
    if (!refusal.empty()) throw ValueError(refusal);

    wait([&](std::chrono::milliseconds slice) {
      std::unique_lock lock(all.mutex);
      const auto until = std::min(std::chrono::steady_clock::now() + slice, deadline);
      return all.released.wait_until(lock, until, [&] { return other->end.has_value(); }) ||
             std::chrono::steady_clock::now() >= deadline;
    });
    std::optional<UploadOutcome> ended;
    {
      std::lock_guard lock(all.mutex);
      ended = other->end;
      if (ended == UploadOutcome::kUnknown) refusal = unknown_outcome(other->order_id);
    }
    if (!ended) throw ValueError(kInProgress);  // not within the limit
    if (*ended == UploadOutcome::kCompleted) throw ValueError(kAlreadyUploaded);
    if (!refusal.empty()) throw ValueError(refusal);
    // Not at the bank: claimed anew, unless another waiter was first.
  }
  ++claims_held;
  bool known;
  try {
    known = recent_.contains(digest_);
  } catch (...) {
    release(UploadOutcome::kNotSent);
    throw;
  }
  if (known) {
    release(UploadOutcome::kNotSent);
    throw ValueError(kAlreadyUploaded);
  }
}

UploadClaim::~UploadClaim() { release(UploadOutcome::kNotSent); }

void UploadClaim::set_order_id(const std::optional<std::string>& id, bool answered) {
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  ClaimState& own = *all.held.at(digest_);
  own.order_id = id;
  own.answered = answered;
}

void UploadClaim::end(UploadOutcome outcome) {
  if (outcome == UploadOutcome::kCompleted && held_) {
    try {
      recent_.add(digest_);
    } catch (...) {
      release(outcome);
      throw;
    }
  }
  release(outcome);
}

void UploadClaim::release(UploadOutcome outcome) noexcept {
  if (!held_) return;
  Claims& all = claims();
  {
    std::lock_guard lock(all.mutex);
    auto at = all.held.find(digest_);
    if (at != all.held.end()) {
      at->second->end = outcome;
      all.held.erase(at);
    }
  }
  all.released.notify_all();
  held_ = false;
  --claims_held;
}

}  // namespace kestrum::ebics
