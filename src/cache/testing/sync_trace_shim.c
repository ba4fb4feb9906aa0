// Preloaded into the durable-write test: records, in call order, every flush to disk and
// every rename the process makes, as "<operation> <path>" lines in the file named by
// LUMORA_SYNC_TRACE (nothing is recorded while it is unset). The calls themselves go ahead.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char* operation, const char* path) {
  const char* trace = getenv("LUMORA_SYNC_TRACE");
  if (!trace || !*trace) return;
  char line[PATH_MAX + 32];
  int n = snprintf(line, sizeof line, "%s %s\n", operation, path);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  int out = open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  ssize_t ignored = write(out, line, (size_t)n);
  (void)ignored;
  close(out);
}

static void record_fd(const char* operation, int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) n = 0;
  path[n] = '\0';
  record(operation, path);
}

int fsync(int fd) {
  static int (*next)(int);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "fsync");
  record_fd("sync", fd);
  return next(fd);
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "fdatasync");
  record_fd("sync", fd);
  return next(fd);
}

int rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "rename");
  int result = next(from, to);
  if (result == 0) record("rename", to);
  return result;
}
