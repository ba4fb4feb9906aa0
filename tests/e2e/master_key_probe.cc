// Test helper, never shipped: prints the cache master key of a finished e2e session as hex,
// read the way lumora reads it (the wrapping key from the session's keyring), so the secret
// scan knows which bytes must appear in no artefact. Writes nothing when there is no key.
//   lumora-e2e-master-key <cache folder>
#include <filesystem>
#include <iostream>

#include "cache/crypto.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path folder = argv[1];
  if (!std::filesystem::exists(folder / "master.key")) return 0;
  auto key = lumora::cache::load_or_create_master_key(folder, lumora::cache::user_key_protector());
  if (!key) return 1;
  std::cout << lumora::to_hex(*key) << "\n";
  return 0;
}
