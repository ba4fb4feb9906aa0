/* Loaded into the lumora process by end-to-end tests (LD_PRELOAD) to hold back the ready
 * signal without any switch in the product: the ready-signal thread sleeps 350 ms before it
 * emits "app_ready", and this replaces exactly such a sleep with a wait for a gate file that
 * the test creates when its pages are listening. Every other sleep passes through untouched.
 *
 *   LUMORA_TEST_SLEEP_GATE      the gate file; without it the shim does nothing
 *   LUMORA_TEST_SLEEP_MATCH_MS  which sleep to hold (default 350)
 *
 * When a held sleep ends the shim writes "lumora-test-shim: gate opened" to standard error,
 * so the test knows the event is on its way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*nanosleep_fn)(const struct timespec*, struct timespec*);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec*, struct timespec*);

/* dlsym returns an object pointer; copying its bytes is the portable way to a function pointer. */
static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static nanosleep_fn real_nanosleep(void) {
  nanosleep_fn fn;
  void* symbol = next_symbol("nanosleep");
  memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

static clock_nanosleep_fn real_clock_nanosleep(void) {
  clock_nanosleep_fn fn;
  void* symbol = next_symbol("clock_nanosleep");
  memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

static int is_held_sleep(const struct timespec* request) {
  const char* gate = getenv("LUMORA_TEST_SLEEP_GATE");
  if (gate == NULL || *gate == '\0' || request == NULL) return 0;
  const char* match = getenv("LUMORA_TEST_SLEEP_MATCH_MS");
  long ms = match ? atol(match) : 350;
  return request->tv_sec == ms / 1000 && request->tv_nsec == (ms % 1000) * 1000000L;
}

static void wait_for_gate(nanosleep_fn real_sleep) {
  const char* gate = getenv("LUMORA_TEST_SLEEP_GATE");
  struct timespec step = {0, 20 * 1000000L};
  /* Two minutes at most: a test that never opens the gate has failed already, and the
   * process must not outlive it on this account. */
  for (int i = 0; i < 6000 && access(gate, F_OK) != 0; ++i) real_sleep(&step, NULL);
  static const char message[] = "lumora-test-shim: gate opened\n";
  ssize_t ignored = write(2, message, sizeof message - 1);
  (void)ignored;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  nanosleep_fn real_sleep = real_nanosleep();
  if (!is_held_sleep(request)) return real_sleep(request, remaining);
  wait_for_gate(real_sleep);
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
  clock_nanosleep_fn real = real_clock_nanosleep();
  if (flags != 0 || !is_held_sleep(request)) return real(clock, flags, request, remaining);
  wait_for_gate(real_nanosleep());
  return 0;
}
