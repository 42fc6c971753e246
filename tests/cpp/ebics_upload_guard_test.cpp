// The duplicate guard across fork(): a child cannot learn how its parent's
// uploads in progress end, and finds the claims whole whatever the parent's
// threads were doing with them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ebics/client/upload_guard.hpp"

namespace kestrum::ebics {
namespace {

// Waits for the child, at most `seconds`; its exit code, or -1 when it hung
// (and was killed) or died of a signal.
int child_exit_code(pid_t child, int seconds = 20) {
  int status = 0;
  for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == seconds * 100) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void wait_as_long_as_it_takes(const UploadClaim::Ended& ended) {
  while (!ended(std::chrono::milliseconds(10))) {}
}

// Forked while the parent's upload had its order id, and while it still
// waited for the bank's first answer (no order id to name yet).
struct ParentUpload {
  std::optional<std::string> order_id;
  bool answered;
  const char* words;
};

class UploadGuardFork : public testing::TestWithParam<ParentUpload> {};

TEST_P(UploadGuardFork, AForkedChildRefusesWhatItsParentIsUploading) {
  const ParentUpload& parent = GetParam();
  const std::string digest(40, 'a');
  std::promise<void> claimed, done;
  std::thread uploader([&] {
    UploadClaim claim(recent_uploads(), digest, nullptr);
    claim.set_order_id(parent.order_id, parent.answered);
    claimed.set_value();
    done.get_future().wait();
  });
  claimed.get_future().wait();
  pid_t child = fork();
  if (child == 0) {
    int code = 3;
    try {
      UploadClaim claim(recent_uploads(), digest, [](const UploadClaim::Ended&) { _exit(2); });
    } catch (const ValueError& e) {
      if (std::string(e.what()) == parent.words) code = 0;
    }
    _exit(code);
  }
  int code = child > 0 ? child_exit_code(child) : -1;
  done.set_value();
  uploader.join();
  EXPECT_EQ(code, 0) << "2: the child waited for its parent's upload; 3: it went out or was refused otherwise";
}

INSTANTIATE_TEST_SUITE_P(
    Parent, UploadGuardFork,
    testing::Values(ParentUpload{"A001", true,
                                 "an upload of the same data was in progress in the parent process at fork() (order "
                                 "id A001): this process cannot learn how it ends; find out with HAC() or PTK() "
                                 "before sending it again"},
                    ParentUpload{std::nullopt, false,
                                 "an upload of the same data was in progress in the parent process at fork(), before "
                                 "the bank had answered it: this process cannot learn how it ends; find out with "
                                 "HAC() or PTK() before sending it again"}));

// Threads claim, wait for one another and commit while the process forks:
// each child claims and lets go at once, never held up by a lock or a
// waiter of its parent.
TEST(UploadGuard, ClaimsStayWholeAcrossFork) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (unsigned n = 0; !stop; ++n) {
        try {
          UploadClaim claim(recent_uploads(), "contended" + std::to_string(n % 8), wait_as_long_as_it_takes);
          claim.end(UploadOutcome::kCompleted);
        } catch (const ValueError&) {}  // a recent upload
      }
    });
  int failed_fork = -1, code = 0;
  for (int i = 0; i < 50 && failed_fork < 0; ++i) {
    const std::string digest = "child" + std::to_string(i);
    pid_t child = fork();
    if (child == 0) {
      {
        UploadClaim claim(recent_uploads(), digest, [](const UploadClaim::Ended&) { _exit(2); });
        claim.end(UploadOutcome::kCompleted);
      }
      _exit(0);
    }
    code = child > 0 ? child_exit_code(child) : -1;
    if (code != 0) failed_fork = i;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(code, 0) << "fork " << failed_fork << " (-1: the child hung)";
}

}  // namespace
}  // namespace kestrum::ebics
