#include "core/exit_gate.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/fork_safe_mutex.hpp"

namespace kestrum::exit_gate {

std::atomic<bool> detail::g_closed{false};
std::atomic<int> detail::g_armed{0};

namespace {

using detail::g_closed;
using Clock = std::chrono::steady_clock;

// What a thread is doing, as the gate counts it.
enum Doing : int {
  kOutside = 0,  // not counted: no native work, or a Waiting scope, or forking
  kWorking = 1,  // native work: exit and fork wait for its next step
  kInSystem = 2  // a SystemWait: exit waits for it, a fork does not
};

// Threads working or in a system call (exit waits for them), and of those
// the working ones (a fork waits for them). Sequentially consistent with
// g_closed and g_forking: a thread that enters either sees the gate closed
// or a fork under way, or is seen inside by close() or by the fork.
std::atomic<int> g_inside{0};
std::atomic<int> g_working{0};

// Threads parked, for tests.
std::atomic<int> g_parked{0};

// Forks waiting for native work to reach a step, or under way.
std::atomic<int> g_forking{0};
// Forks ended: the word that threads held up by one sleep on. A futex keeps
// no record of its sleepers that a child could find stale.
std::atomic<std::uint32_t> g_forks_ended{0};
// Moved by every thread that stops working while a fork waits: the word the
// fork sleeps on, so that it wakes when the steps are reached, not on a
// clock of its own (a polling fork waits for a processor at every look,
// which a busy machine or a low priority makes long).
std::atomic<std::uint32_t> g_fork_progress{0};

std::uint32_t* word(std::atomic<std::uint32_t>& w) { return reinterpret_cast<std::uint32_t*>(&w); }

void futex_wait(std::atomic<std::uint32_t>& w, std::uint32_t seen, const struct timespec* bound) {
  (void)syscall(SYS_futex, word(w), FUTEX_WAIT_PRIVATE, seen, bound, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& w) {
  (void)syscall(SYS_futex, word(w), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// --- every thread's slot ------------------------------------------------------
// What a fork needs to judge a thread it waits for: which thread, and
// whether it works now. Slots are never freed, only handed on to a later
// thread, so that a fork may walk them without a lock.
struct Slot {
  std::atomic<pid_t> tid{0};  // 0: free
  std::atomic<int> doing{kOutside};
  Slot* next = nullptr;  // set once, before the slot is published
};
std::atomic<Slot*> g_slots{nullptr};

Slot* claim_slot() noexcept {
  const pid_t me = gettid();
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next) {
    pid_t none = 0;
    if (s->tid.load(std::memory_order_relaxed) == 0 && s->tid.compare_exchange_strong(none, me)) return s;
  }
  Slot* s = new (std::nothrow) Slot;
  if (s == nullptr) return nullptr;
  s->tid.store(me);
  s->next = g_slots.load();
  while (!g_slots.compare_exchange_weak(s->next, s)) {
  }
  return s;
}

// The calling thread's slot, claimed with its first native work and handed
// on when it ends.
struct OwnSlot {
  Slot* slot = nullptr;
  bool claimed = false;
  ~OwnSlot() {
    if (slot == nullptr) return;
    slot->doing.store(kOutside);
    slot->tid.store(0);
    slot = nullptr;  // handed on: what the thread's last destructors do is counted without it
  }
};
thread_local OwnSlot t_slot;

Slot* own_slot() noexcept {
  if (!t_slot.claimed) {
    t_slot.claimed = true;
    t_slot.slot = claim_slot();
  }
  return t_slot.slot;
}

thread_local Doing t_doing = kOutside;

// --- stretches, for StretchWatch ------------------------------------------------
thread_local testing::StretchWatch* t_watch = nullptr;

std::chrono::nanoseconds own_cpu() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

namespace testing {
struct StretchMarks {
  // A point where a fork may go ahead of the thread: the open stretch ends
  // there, and a new one begins where the thread goes on working.
  static void mark(const std::source_location& where, bool working_on) noexcept {
    StretchWatch* w = t_watch;
    if (w == nullptr) return;
    const auto now = own_cpu();
    if (w->begun_.count() >= 0) {
      ++w->stretches_;
      if (now - w->begun_ > w->longest_.cpu) w->longest_ = {now - w->begun_, w->from_, where};
    }
    w->begun_ = working_on ? now : std::chrono::nanoseconds(-1);
    w->from_ = where;
  }
};
}  // namespace testing

namespace {

void mark(const std::source_location& where, bool working_on) noexcept {
  if (t_watch != nullptr) testing::StretchMarks::mark(where, working_on);
}

// --- waiting for forks ------------------------------------------------------------

// A place where the thread may wait for a fork: true where it holds a
// ForkSafeMutex, which the fork's handlers take, so that the fork would
// wait for it in turn, for good. It goes on instead, counted as working,
// and the fork waits for its next step. The test builds stop there.
bool holds_what_a_fork_takes([[maybe_unused]] const std::source_location& where) noexcept {
#ifdef KESTRUM_CHECK_FORK_WAITS
  detail::check_fork_wait_point(where);
  return false;
#else
  return fork_safe_mutexes_held() != 0;
#endif
}

void wait_while_forking() noexcept {
  for (;;) {
    const std::uint32_t seen = g_forks_ended.load();
    if (g_forking.load() == 0) return;
    futex_wait(g_forks_ended, seen, nullptr);
  }
}

// A thread stopped working while a fork may wait for it.
void tell_forks() noexcept {
  if (g_forking.load() == 0) return;
  g_fork_progress.fetch_add(1);
  futex_wake_all(g_fork_progress);
}

void set_doing(Doing d) noexcept {
  t_doing = d;
  if (Slot* s = own_slot()) s->doing.store(d);
}

// Outside -> working; waits while a fork is under way.
void enter(const std::source_location& where) {
#ifdef KESTRUM_CHECK_FORK_WAITS
  detail::check_fork_wait_point(where);
#endif
  for (;;) {
    g_inside.fetch_add(1);
    g_working.fetch_add(1);
    set_doing(kWorking);
    if (g_closed.load()) park();
    if (g_forking.load() == 0 || holds_what_a_fork_takes(where)) break;
    g_working.fetch_sub(1);
    g_inside.fetch_sub(1);
    set_doing(kOutside);
    tell_forks();
    wait_while_forking();
  }
  mark(where, true);
}

// Working or in a system call -> outside.
void leave(const std::source_location& where) noexcept {
  mark(where, false);
  const Doing was = t_doing;
  set_doing(kOutside);
  if (was == kWorking) g_working.fetch_sub(1);
  if (was != kOutside) g_inside.fetch_sub(1);
  tell_forks();
}

// A child of fork() has only the thread that forked: the parent's other
// threads are neither inside anything there nor own a slot.
void after_fork_in_child() noexcept {
  g_inside.store(t_doing != kOutside ? 1 : 0);
  g_working.store(t_doing == kWorking ? 1 : 0);
  Slot* own = t_slot.slot;
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next) {
    if (s == own) continue;
    s->doing.store(kOutside);
    s->tid.store(0);
  }
  if (own != nullptr) own->tid.store(gettid());
}

// The pid whose threads the count is kept for, when the child's handler could
// not be registered (for want of memory only): a child then does not wait.
pid_t g_counting_pid = 0;

__attribute__((constructor)) void register_fork_handler() {
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) g_counting_pid = getpid();
}

// The bound of the forks' waits (kForkWait); the tests shorten it.
std::atomic<long long> g_fork_wait_ms{kForkWait.count()};
// Of the forking thread: its wait went past a stuck thread, until its fork
// is done. Each fork has its own, so that of two at once each child knows
// of its own fork.
thread_local bool t_fork_ran_out = false;
// Of the forking thread: what it was doing when it began to fork.
thread_local Doing t_doing_at_fork = kOutside;
// In a child: a fork it descends from went ahead of native work.
bool g_forked_past = false;

// --- judging the threads a fork waits for ----------------------------------------

// A thread's processor time so far (-1: it has ended).
long long cpu_ns(pid_t tid) noexcept {
  // The clock of a thread of this process, as pthread_getcpuclockid makes
  // it from the thread's id.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  struct timespec ts {};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A file of /proc/self/task/<tid>/, read whole into `buf` (its length, or
// -1). Plain system calls: this runs in fork()'s handler.
ssize_t read_task_file(pid_t tid, const char* name, char* buf, std::size_t size) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return n;
}

// The thread's state letter: 'R' running or waiting for a processor, 'S'
// or 'D' asleep; '?' where it cannot be read.
char task_state(pid_t tid) noexcept {
  char buf[512];
  if (read_task_file(tid, "stat", buf, sizeof buf) < 0) return '?';
  // "tid (name) S ...": the name may hold anything but ends at the last ')'.
  const char* close_paren = nullptr;
  for (const char* p = buf; *p != '\0'; ++p)
    if (*p == ')') close_paren = p;
  if (close_paren == nullptr || close_paren[1] != ' ') return '?';
  return close_paren[2];
}

// How long the thread has waited for a processor in all, in ns (the
// second figure of schedstat); -1 where the kernel does not say.
long long processor_wait_ns(pid_t tid) noexcept {
  char buf[128];
  if (read_task_file(tid, "schedstat", buf, sizeof buf) < 0) return -1;
  unsigned long long ran = 0, waited = 0;
  if (std::sscanf(buf, "%llu %llu", &ran, &waited) != 2 || ran == 0) return -1;
  return static_cast<long long>(waited);
}

// What a fork saw of a thread it waits for at its last look.
struct Seen {
  const Slot* slot;
  pid_t tid;
  Clock::time_point at;
  long long cpu;
  long long processor_wait;  // -1: unknown
  long long own_ns;          // the thread's own time in its step since the first look
};

// Looks at the threads that still work, as a fork's wait goes on: true once
// one of them is stuck inside its step. A thread's own time there counts:
// running, or asleep (a step that sleeps is not one that will end soon),
// but not waiting for a processor, which a busy machine or a low priority
// makes long however short the step. Where the kernel does not tell that
// wait, the time seen asleep counts with the processor time.
class Judge {
 public:
  explicit Judge(std::chrono::milliseconds bound) : bound_ns_(static_cast<long long>(bound.count()) * 1000000LL) {}

  bool stuck() noexcept {
    const Clock::time_point now = Clock::now();
    int looked_at = 0;
    for (Slot* s = g_slots.load(); s != nullptr; s = s->next) {
      if (s->doing.load() != kWorking) continue;
      ++looked_at;
      const pid_t tid = s->tid.load();
      if (tid == 0) continue;
      const long long cpu = cpu_ns(tid);
      if (cpu < 0) continue;  // ended meanwhile
      const long long processor_wait = processor_wait_ns(tid);
      const char state = task_state(tid);
      Seen* seen = find(s, tid);
      if (seen == nullptr) {
        try {
          seen_.push_back({s, tid, now, cpu, processor_wait, 0});
        } catch (...) {
          return false;  // judged at the next look
        }
        continue;
      }
      const long long passed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seen->at).count();
      const long long ran = cpu - seen->cpu;
      long long own;
      if (processor_wait >= 0 && seen->processor_wait >= 0) {
        const long long waited = processor_wait - seen->processor_wait;
        // Waiting for a processor since before the last look: the kernel
        // counts that wait only once it ends.
        own = state == 'R' && ran == 0 && waited == 0 ? 0 : std::max(0LL, passed - waited);
      } else {
        own = ran + (state == 'S' || state == 'D' ? passed : 0);
      }
      seen->own_ns += own;
      seen->at = now;
      seen->cpu = cpu;
      seen->processor_wait = processor_wait;
      if (seen->own_ns >= bound_ns_) return true;
    }
    // Working threads without a slot (none could be made for them, or
    // their last destructors run after it was handed on): their progress
    // cannot be seen, and only the time they take tells.
    if (g_working.load() <= looked_at) {
      unseen_ = false;
    } else if (!unseen_) {
      unseen_ = true;
      unseen_since_ = now;
    } else if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - unseen_since_).count() >= bound_ns_) {
      return true;
    }
    return false;
  }

 private:
  Seen* find(const Slot* s, pid_t tid) noexcept {
    for (Seen& seen : seen_)
      if (seen.slot == s && seen.tid == tid) return &seen;
    return nullptr;
  }

  long long bound_ns_;
  std::vector<Seen> seen_;
  bool unseen_ = false;
  Clock::time_point unseen_since_{};
};

// How often a fork that still waits looks at the threads' progress.
constexpr long kLookEveryNs = 50 * 1000000L;

void before_fork() noexcept {
  t_fork_ran_out = false;
  g_forking.fetch_add(1);
  detail::g_armed.fetch_add(1);
  // A thread that forks from inside native work (none of the library's
  // does) is not waited for, by this fork or another one.
  t_doing_at_fork = t_doing;
  if (t_doing == kWorking) {
    set_doing(kOutside);
    g_working.fetch_sub(1);
    tell_forks();
  }
  Judge judge{std::chrono::milliseconds(g_fork_wait_ms.load())};
  const struct timespec look{0, kLookEveryNs};
  for (;;) {
    const std::uint32_t seen = g_fork_progress.load();
    if (g_working.load() == 0) return;
    futex_wait(g_fork_progress, seen, &look);
    if (g_working.load() == 0) return;
    if (judge.stuck()) {
      t_fork_ran_out = true;
      return;
    }
  }
}

void resume_after_fork() noexcept {
  if (t_doing_at_fork == kWorking) {
    g_working.fetch_add(1);
    set_doing(kWorking);
  }
  t_fork_ran_out = false;
}

void after_fork_in_parent() noexcept {
  resume_after_fork();
  detail::g_armed.fetch_sub(1);
  // The count first: a thread that finds the word moved finds the fork over.
  g_forking.fetch_sub(1);
  g_forks_ended.fetch_add(1);
  futex_wake_all(g_forks_ended);
}

// The threads held up are the parent's: the child has none of them.
void after_wait_in_child() noexcept {
  if (t_fork_ran_out) g_forked_past = true;
  // after_fork_in_child (registered earlier, so it runs before this) has
  // counted the thread as it was outside its fork.
  if (t_doing_at_fork == kWorking) {
    g_inside.store(1);
    g_working.store(1);
    set_doing(kWorking);
  }
  t_fork_ran_out = false;
  detail::g_armed.fetch_sub(1);
  g_forking.store(0);
}

// Registered with the first native work, after every handler the library
// registers as it loads: fork() runs the handlers that prepare it in the
// reverse order, so this wait comes before any of them holds a lock (a
// ForkSafeMutex) that a thread inside native work may need to reach its
// step. Where registering fails (no memory), forks do not wait.
void watch_forks() {
  static const bool watching = pthread_atfork(before_fork, after_fork_in_parent, after_wait_in_child) == 0;
  (void)watching;
}

}  // namespace

Inside::Inside(std::source_location where) : outer_counted_(t_doing != kOutside) {
  if (outer_counted_) return;
  watch_forks();
  enter(where);
}

Inside::~Inside() {
  if (outer_counted_) return;
  leave(std::source_location::current());
}

SystemWait::SystemWait(std::source_location where) noexcept
    : counted_(t_doing == kWorking && !holds_what_a_fork_takes(where)), where_(where) {
  if (!counted_) return;
  mark(where, false);
  set_doing(kInSystem);
  g_working.fetch_sub(1);
  tell_forks();
}

// Back from the system: a fork that went ahead is waited out before the
// thread calls into a library again.
SystemWait::~SystemWait() {
  if (!counted_) return;
  g_working.fetch_add(1);
  set_doing(kWorking);
  if (g_forking.load() != 0 && !holds_what_a_fork_takes(where_)) {
    const int err = errno;  // the system call's, read after this scope
    leave(where_);
    wait_while_forking();
    enter(where_);
    errno = err;
    return;
  }
  mark(where_, true);
}

Waiting::Waiting(std::source_location where) noexcept : outer_(t_doing), where_(where) {
  if (outer_ == kOutside) return;
  leave(where);
}

Waiting::~Waiting() {
  if (outer_ == kOutside) return;
  enter(where_);
  if (outer_ == kInSystem) {
    set_doing(kInSystem);
    g_working.fetch_sub(1);
    tell_forks();
  }
}

namespace {
// The threads parked by a last_guard, for tests: their system ids.
constexpr int kPastKept = 64;
std::atomic<long> g_past[kPastKept];
std::atomic<int> g_past_count{0};
}  // namespace

void detail::park_past_park_points() noexcept {
  const int slot = g_past_count.fetch_add(1);
  if (slot < kPastKept) g_past[slot].store(static_cast<long>(gettid()));
  park();
}

std::vector<long> testing::past_park_points() {
  std::vector<long> ids;
  const int n = std::min(g_past_count.load(), kPastKept);
  for (int i = 0; i < n; ++i) ids.push_back(g_past[i].load());
  return ids;
}

void park() noexcept {
  g_parked.fetch_add(1);
  if (t_doing != kOutside) leave(std::source_location::current());
  for (;;) pause();
}

namespace {
// The count of the calling thread's innermost CheckpointCount, if any.
thread_local long long* t_checkpoints = nullptr;
}  // namespace

#ifdef KESTRUM_CHECK_FORK_WAITS
void detail::check_fork_wait_point(const std::source_location& where) noexcept {
  if (fork_safe_mutexes_held() == 0) return;
  std::fprintf(stderr, "kestrum: a thread holding a ForkSafeMutex may wait for a fork at %s:%u (%s)\n",
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::abort();
}
#endif

void detail::armed_checkpoint(const std::source_location& where) {
  // Pairs with the arming: a thread armed by close() sees the gate closed.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_closed.load()) park();
  if (t_doing == kWorking && g_forking.load() != 0 && !holds_what_a_fork_takes(where)) {
    leave(where);
    wait_while_forking();
    enter(where);
  } else {
    mark(where, t_doing == kWorking);
  }
  if (t_checkpoints != nullptr) ++*t_checkpoints;
}

testing::CheckpointCount::CheckpointCount() : outer_(std::exchange(t_checkpoints, &passed_)) {
  detail::g_armed.fetch_add(1);
}

testing::CheckpointCount::~CheckpointCount() {
  detail::g_armed.fetch_sub(1);
  t_checkpoints = outer_;
}

testing::StretchWatch::StretchWatch() : outer_(std::exchange(t_watch, this)) {
  detail::g_armed.fetch_add(1);
  if (t_doing == kWorking) begun_ = own_cpu();
}

testing::StretchWatch::~StretchWatch() {
  mark(std::source_location::current(), false);
  detail::g_armed.fetch_sub(1);
  t_watch = outer_;
}

bool close(std::chrono::milliseconds bound) noexcept {
  g_closed.store(true);
  // Never taken back: every checkpoint from now on looks at the gate.
  detail::g_armed.fetch_add(1);
  if (g_counting_pid != 0 && g_counting_pid != getpid()) return true;
  // Polled: a thread that leaves owes nobody a wake-up, and this runs once.
  const auto until = Clock::now() + bound;
  while (g_inside.load() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {
// Milliseconds of kExitWait not yet waited; below 0 once all are.
std::atomic<long long> g_wait_left{kExitWait.count()};
}  // namespace

std::chrono::milliseconds exit_wait_left() noexcept {
  return std::chrono::milliseconds(std::max(g_wait_left.load(), 0LL));
}

void exit_wait_spent(std::chrono::steady_clock::duration waited) noexcept {
  g_wait_left.fetch_sub(std::chrono::ceil<std::chrono::milliseconds>(waited).count());
}

bool forked_past_native_work() noexcept { return g_forked_past; }

void refuse_if_forked_past_native_work() {
  if (g_forked_past)
    throw RuntimeError(
        "another thread was stuck inside the library's native work when the process forked: what it held "
        "inside the C libraries may be held for good in this process; start the child with the 'spawn' or "
        "'forkserver' method");
}

void testing::set_fork_wait(std::chrono::milliseconds bound) noexcept { g_fork_wait_ms.store(bound.count()); }

int inside_count() noexcept { return g_inside.load(); }

int parked_count() noexcept { return g_parked.load(); }

}  // namespace kestrum::exit_gate
