// Preloaded into quillcast-cli by a test (LD_PRELOAD) to play a slow disk:
// every write(2) to a regular file first sleeps QUILLCAST_TEST_WRITE_DELAY_MS
// milliseconds. Writes to terminals, pipes and sockets pass at once, so only
// the retrieval's own writing is slow.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

long DelayMs() {
  static const long delay = [] {
    const char* text = getenv("QUILLCAST_TEST_WRITE_DELAY_MS");
    return text == nullptr ? 0L : strtol(text, nullptr, 10);
  }();
  return delay;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  struct stat st;
  if (DelayMs() > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    timespec pause = {DelayMs() / 1000, (DelayMs() % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  return real(fd, buf, count);
}
