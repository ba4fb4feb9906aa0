// The desktop cache's six commands. Bodies run after decoding and the origin guard; the
// limits, check order and error mapping live with the cache (cache/cache_commands.h).
#include "cache/cache_commands.h"
#include "commands/command.h"

namespace lumora::commands {
namespace {

using cache::CacheStore;
using Result = std::expected<Json, AppError>;

CacheStore& store_of(Context& context) { return *context.state.get<CacheStore>(); }

}  // namespace

std::vector<Command> cache_commands() {
  const std::vector<StateSpec> store{needs<CacheStore>("store")};
  const ArgSpec ns{"namespace", ArgType::String};
  const ArgSpec key{"key", ArgType::String};
  const ArgSpec ttl{"ttlSeconds", ArgType::UnsignedInteger};
  std::vector<Command> rows;

  rows.push_back({"cache_get_json", {ns, key}, store, RunMode::Handler, [](const Args& args, Context& context) -> Result {
                    return cache::cache_get_json(store_of(context), args.string("namespace"), args.string("key"));
                  }});

  rows.push_back({"cache_put_json",
                  {ns, key, {"value", ArgType::String}, ttl},
                  store,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    return cache::cache_put_json(store_of(context), args.string("namespace"), args.string("key"),
                                                 args.string("value"), args.u64("ttlSeconds"));
                  }});

  rows.push_back({"cache_get_binary", {ns, key}, store, RunMode::Handler, [](const Args& args, Context& context) -> Result {
                    return cache::cache_get_binary(store_of(context), args.string("namespace"), args.string("key"));
                  }});

  rows.push_back({"cache_put_binary",
                  {ns, key, {"data", ArgType::String}, {"mime", ArgType::String}, ttl},
                  store,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    return cache::cache_put_binary(store_of(context), args.string("namespace"), args.string("key"),
                                                   args.string("data"), args.string("mime"), args.u64("ttlSeconds"));
                  }});

  rows.push_back({"cache_clear",
                  {ns, {"key", ArgType::String, true}},
                  store,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    std::optional<std::string> key = args.optional_string("key");
                    return cache::cache_clear(store_of(context), args.string("namespace"),
                                              key ? std::optional<std::string_view>(*key) : std::nullopt);
                  }});

  rows.push_back({"cache_stats", {ns}, store, RunMode::Handler, [](const Args& args, Context& context) -> Result {
                    return cache::cache_stats(store_of(context), args.string("namespace"));
                  }});
  return rows;
}

}  // namespace lumora::commands
