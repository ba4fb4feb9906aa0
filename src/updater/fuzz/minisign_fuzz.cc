// libFuzzer target over the minisign parsers. Byte 0 picks what the rest is fed to: the
// signature parser, the public-key parser, or the Base64-wrapped forms. Beyond "no crash,
// no sanitizer report": whatever verifies against the seed key and message must be the
// seed signature itself (same signature bytes, trusted comment and global signature), so
// a parser that accepted a mangled line into a different valid-looking record would abort.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "updater/minisign_format.h"

namespace {

constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 3BACF72E9AFE5E7C\n"
    "RWR8Xv6aLvesO7ydwiVhMugAIv5913+EHKoiADij3OQcn0Kb/eIg87nO\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUR8Xv6aLvesO9nG9uk16wl4UFIeLlyX3dZQ7/iddubmPaHLoBqw7pVpbi0Ry3FFYrzzL5fhm0fLGKTmX1PfAXnk7gVL1qvNxwk=\n"
    "trusted comment: fuzz seed\n"
    "a54GV4A4kpwUy1o0+cgRl1esyfnaYXbSMtImF/BY+Yhi1IH1YH8psoNHt/2pq84EaBzzrIGzDvHgpLwWORh0Dg==\n";
constexpr std::string_view kMessage = "lumora fuzz message";

void require(bool condition) {
  if (!condition) std::abort();
}

const lumora::updater::MinisignKey& seed_key() {
  static const auto key = lumora::updater::read_public_key(kPublicKey);
  require(key.has_value());
  return *key;
}

const lumora::updater::MinisignSignature& seed_signature() {
  static const auto signature = lumora::updater::read_signature(kSignature);
  require(signature.has_value());
  return *signature;
}

void check_signature(const lumora::updater::MinisignSignature& signature) {
  if (lumora::updater::check_signature(seed_key(), signature, lumora::as_bytes(kMessage))) return;
  const auto& seed = seed_signature();
  require(signature.prehashed == seed.prehashed && signature.key_id == seed.key_id &&
          signature.signature == seed.signature && signature.trusted_comment == seed.trusted_comment &&
          signature.global_signature == seed.global_signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto signature = lumora::updater::read_signature(text)) check_signature(*signature);
      break;
    case 1:
      if (auto key = lumora::updater::read_public_key(text))
        (void)lumora::updater::check_signature(*key, seed_signature(), lumora::as_bytes(kMessage));
      break;
    case 2:
      (void)lumora::updater::read_encoded_public_key(text);
      break;
    case 3:
      if (!lumora::updater::check_encoded_signature(seed_key(), text, lumora::as_bytes(kMessage))) {
        auto decoded = lumora::decode_base64(text);
        require(decoded.has_value());
        auto signature = lumora::updater::read_signature(
            std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
        require(signature.has_value());
        check_signature(*signature);
      }
      break;
  }
  return 0;
}
