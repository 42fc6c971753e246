/* Test-only, preloaded (LD_PRELOAD): registers the process's first exit
 * handler as it loads, which so runs last, after every library's clean-up,
 * and keeps the process alive a while longer there. A thread still inside a
 * library whose state that clean-up freed crashes within that time, every
 * time, rather than only when it happens to be scheduled before the end. */
#include <stdlib.h>
#include <time.h>

static void linger(void) {
  struct timespec half_second = {0, 500000000L};
  nanosleep(&half_second, NULL);
}

__attribute__((constructor)) static void register_linger(void) {
  if (atexit(linger) != 0) abort();
}
