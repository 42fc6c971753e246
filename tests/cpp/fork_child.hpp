// Children of fork() in tests: each is waited for within a bound far beyond
// its work, so that a child that hangs fails its test instead of hanging it.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace fork_child {

// The exit code of `child`; 100 when it did not exit, 99 when it has not
// ended within 60 s (a hang is forever): it is killed then.
inline int exit_code_of(pid_t child) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    std::this_thread::sleep_for(1ms);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 99;
}

// The exit code of a child forked now, which runs `run`.
inline int forked_now(const std::function<int()>& run) {
  pid_t child = fork();
  if (child == 0) _exit(run());
  return exit_code_of(child);
}

}  // namespace fork_child
