#pragma once
// A broken invariant is not an error value: say where, then terminate at once.

#include "platform/platform.h"

#define LUMORA_CHECK(condition)                                                             \
  do {                                                                                      \
    if (!(condition)) [[unlikely]]                                                          \
      ::lumora::platform::fail_fast(__FILE__ ":" LUMORA_CHECK_STR(__LINE__) ": check failed: " #condition); \
  } while (false)
#define LUMORA_CHECK_STR2(x) #x
#define LUMORA_CHECK_STR(x) LUMORA_CHECK_STR2(x)
