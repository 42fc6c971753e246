// An error raised by the caller's own code that the library called back (a
// log handler, a hook, the bank-data package), on its way back to the caller
// through core code. Core code may drop it anywhere, on any thread: it holds
// the caller's error only as a handle whose release never runs the caller's
// runtime on the spot. Dropped where that runtime may not be used (Python
// without the GIL), the object waits in a queue that the boundary empties
// where it may (`release_dropped`).
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/errors.hpp"

namespace kestrum {

class KESTRUM_API CallerError : public std::exception {
 public:
  // Releases an object of the caller's runtime: `releasable` says whether
  // that may happen on the calling thread now; when not, it is queued. A
  // release may run the caller's code, where the runtime may end the thread:
  // it parks there (exit_gate::run_or_park).
  struct Runtime {
    bool (*releasable)() noexcept;
    void (*release)(void* object);
  };

  // Takes over `original` (one reference of the caller's runtime).
  CallerError(std::string what, void* original, const Runtime& runtime);
  ~CallerError() override;
  const char* what() const noexcept override { return what_.c_str(); }
  // The caller's error; held as long as any copy of this error lives.
  void* original() const noexcept { return original_.get(); }

 private:
  std::string what_;
  std::shared_ptr<void> original_;
};

// Releases the objects dropped where they could not be released, through
// their runtime's `release`. Called by the boundary where that is allowed.
KESTRUM_API void release_dropped() noexcept;

namespace caller_error_testing {
// Runs `while_held` holding the lock of the queue. For tests only.
KESTRUM_API void hold_queue(const std::function<void()>& while_held);
}  // namespace caller_error_testing

}  // namespace kestrum
