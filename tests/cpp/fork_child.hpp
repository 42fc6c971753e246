// A child of fork() for the tests of what a child finds.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

// The exit code of a child that runs `run`, forked now; 99 when it has not
// ended within a bound far beyond its work (a hang is forever).
inline int forked_now(const std::function<int()>& run) {
  using namespace std::chrono_literals;
  pid_t child = fork();
  if (child == 0) _exit(run());
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    std::this_thread::sleep_for(1ms);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 99;
}
