// Preloaded (LD_PRELOAD) into quillcast-cli by the soak test, so that a
// watch runs its rounds back to back: a sleep until a time on the monotonic
// clock returns at once, as if that time had come, which is how the watch
// waits for its next round. Ten thousand rounds at the shortest interval
// the watch takes (0.05 s) would otherwise take more than eight minutes,
// and what the soak measures is what the rounds hold, not their pace.
// Every other call, relative sleeps and other clocks included, passes
// through unchanged.
#include <dlfcn.h>
#include <time.h>

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remain) {
  if (clock == CLOCK_MONOTONIC && (flags & TIMER_ABSTIME) != 0) return 0;
  using Fn = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  return next(clock, flags, request, remain);
}
