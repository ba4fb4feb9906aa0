// Loads or creates the master key in the cache folder it is given and prints it in hex,
// so a test can compare the keys of separate processes (one process per start).
// Exit code 0 on success; 1 with the error on standard error otherwise.
#include <fcntl.h>

#include <cstdio>

#include "cache/crypto.h"
#include "core/encoding.h"

#ifdef _WIN32
#include <io.h>
#endif

int main(int argc, char** argv) {
  using namespace lumora;
  if (argc != 2) return 2;
#ifdef _WIN32
  ::_setmode(::_fileno(stdout), _O_BINARY);  // "\n" stays one byte
#endif
  auto key = cache::load_or_create_master_key(argv[1], cache::user_key_protector());
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().describe().c_str());
    return 1;
  }
  std::printf("%s\n", to_hex(*key).c_str());
  return 0;
}
