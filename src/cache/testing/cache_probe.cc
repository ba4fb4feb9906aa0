// Test helper: opens a cache folder with the real keyring protection, as the application
// does at start-up, and performs one step. Run by the keyring tests inside a private
// session. Prints results on standard output; on failure prints the error's
// description on standard error and exits 1.
//
//   cache_probe put <folder> <namespace> <key> <json>
//   cache_probe get <folder> <namespace> <key>          prints the value or "none"
//   cache_probe race <folder> <me> <other> <go-file>    waits for go-file, puts "me",
//                                                       then waits to read "other"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cache/store.h"

using namespace lumora;
using namespace lumora::cache;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: cache_probe put|get|race <folder> ...");
  std::string step = argv[1];
  std::filesystem::path folder = argv[2];

  if (step == "race") {
    if (argc != 6) return fail("usage: cache_probe race <folder> <me> <other> <go-file>");
    while (!std::filesystem::exists(argv[5])) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto store = open_store(folder);
  if (!store) return fail(store.error().describe());

  if (step == "put" && argc == 6) {
    auto put = (*store)->put_json_entry(argv[3], argv[4], argv[5], 3600);
    if (!put) return fail(put.error().describe());
    std::printf("ok\n");
    return 0;
  }
  if (step == "get" && argc == 5) {
    auto got = (*store)->get_entry(argv[3], argv[4]);
    if (!got) return fail(got.error().describe());
    std::printf("%s\n", *got ? std::string((*got)->begin(), (*got)->end()).c_str() : "none");
    return 0;
  }
  if (step == "race") {
    std::string me = argv[3], other = argv[4];
    if (auto put = (*store)->put_json_entry("race", me, "\"" + me + "\"", 3600); !put)
      return fail(put.error().describe());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto got = (*store)->get_entry("race", other);
      if (!got) return fail(got.error().describe());
      if (*got) {
        std::string value((*got)->begin(), (*got)->end());
        if (value != "\"" + other + "\"") return fail("wrong value: " + value);
        std::printf("ok\n");
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail("the other process's entry never appeared");
  }
  return fail("unknown step or wrong argument count");
}
