// Preloaded into quillcast-cli (LD_PRELOAD) by tests that bound its memory:
// as the process ends, it writes the most memory the process held at once
// after it began (VmHWM of /proc/self/status, in KiB) to the file that
// QUILLCAST_TEST_PEAK_FILE names. A parent's wait4 cannot give that figure,
// for it counts the pages shared with the test before the program began.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

__attribute__((destructor)) void WritePeak() {
  const char* path = getenv("QUILLCAST_TEST_PEAK_FILE");
  if (path == nullptr) return;
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) != 0) continue;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const char* number = line + 6 + strspn(line + 6, " \t");
      ssize_t ignored = write(fd, number, strcspn(number, " \n"));
      (void)ignored;
      close(fd);
    }
    break;
  }
  fclose(status);
}

}  // namespace
