/* Preloaded into `server` by a process test in place of the C library's malloc_trim: appends a line
   to the file named by CORVIK_TEST_TRIM_LOG for each call and gives nothing back. Only system
   calls, as the caller may hold allocator locks. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int malloc_trim(size_t pad) {
  (void)pad;
  const char* path = getenv("CORVIK_TEST_TRIM_LOG");
  if (path == NULL) return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  if (write(fd, "trim\n", 5) < 0) {
    /* nothing to do: the test then sees no trim */
  }
  close(fd);
  return 0;
}
