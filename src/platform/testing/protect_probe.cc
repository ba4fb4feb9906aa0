// Protects or unprotects in a process of its own, so a test can show that a secret
// protected by one process comes back in another of the same user:
//   protect_probe protect <hex secret> <blob file>   writes the protected blob
//   protect_probe unprotect <blob file>              prints the secret in hex
// Exit code 0 on success, 1 when the system refuses, 2 on a usage or file error.

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "core/encoding.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace lumora;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "protect" && argc == 4) {
    auto secret = from_hex(argv[2]);
    if (!secret) return 2;
    auto blob = platform::protect_for_user(*secret);
    if (!blob) return 1;
    return platform::write_file(argv[3], *blob) ? 0 : 2;
  }
  if (mode == "unprotect" && argc == 3) {
    auto blob = platform::read_file(argv[2]);
    if (!blob) return 2;
    auto secret = platform::unprotect_for_user(*blob);
    if (!secret) return 1;
    // Binary mode: the line ends in "\n" exactly, as on every other system.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    std::printf("%s\n", to_hex(*secret).c_str());
    return 0;
  }
  return 2;
}
