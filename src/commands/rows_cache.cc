// The desktop cache's commands: their rows, their bodies, and the one place where cache
// errors become the page's AppError. Bodies run after decoding and the origin guard.
#include "commands/rows_cache.h"

#include "cache/text.h"
#include "commands/command.h"
#include "core/encoding.h"

namespace lumora::commands {
namespace {

using cache::CacheStore;
using Result = std::expected<Json, AppError>;

// Dereferences without a test: the rows that use it declare CacheStore as needed state, and a row
// that did not would risk a null pointer here.
CacheStore& store_of(Context& context) { return *context.state.get<CacheStore>(); }

// Both overloads return std::unexpected, which converts to the std::expected that the calling
// function returns.
std::unexpected<AppError> fail(ErrorCode code) { return std::unexpected(AppError::of(code)); }
std::unexpected<AppError> fail(const cache::CacheError& error) { return std::unexpected(to_app_error(error)); }

// Judged while the value is still unsigned; the put functions cast it to a signed type only after
// this has passed.
bool ttl_in_range(std::uint64_t ttl) { return ttl >= 1 && ttl <= kMaxTtlSeconds; }

// The limit counts bytes, not characters. The loop reads unsigned char because bytes from 0x80 up
// would be negative in a signed char and be refused as control characters.
bool mime_acceptable(std::string_view mime) {
  if (mime.size() > kMaxMimeBytes || cache::is_blank(mime)) return false;
  for (unsigned char c : mime)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Every write is followed by a prune (in the write's transaction); its failure is reported
// although the value is already stored and readable.
std::expected<Json, AppError> stored_and_pruned(const std::expected<CacheStore::PruneResult, cache::CacheError>& put) {
  // Two results are nested here: the outer one fails when the write did, the inner one when the
  // prune after it did. The page gets null only if both went well.
  if (!put) return fail(put.error());
  if (!*put) return fail(put->error());
  return Json(nullptr);
}

}  // namespace

// The first three kinds concern what the caller asked for and become invalid_request. Failures of
// encryption, database or files end in internal_error, without passing on any detail of the cause.
AppError to_app_error(const cache::CacheError& error) {
  switch (error.kind) {
    case cache::CacheErrorKind::ForbiddenKey:
    case cache::CacheErrorKind::MissingNamespace:
    case cache::CacheErrorKind::InvalidMetadata:
      return AppError::of(ErrorCode::invalid_request);
    case cache::CacheErrorKind::Crypto:
    case cache::CacheErrorKind::Database:
    case cache::CacheErrorKind::Io:
      break;
  }
  return AppError::of(ErrorCode::internal_error);
}

std::expected<Json, AppError> cache_get_json(CacheStore& store, std::string_view ns, std::string_view key) {
  auto bytes = store.get_entry(ns, key);
  // The read has three outcomes: a failure, no entry, which the page sees as null, and the bytes.
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return Json(nullptr);
  std::string text((*bytes)->begin(), (*bytes)->end());
  // Binary entries are returned as text when they happen to be UTF-8; otherwise the
  // entry cannot be carried in a JSON string and stays as it is.
  if (!cache::is_valid_utf8(text)) return fail(ErrorCode::internal_error);
  return Json(std::move(text));
}

// The order of the checks decides which error the page sees: an oversized value with a ttl of 0
// answers cache_payload_too_large, not invalid_request. A value of exactly the limit passes, and
// nothing is written until the three checks are done.
std::expected<Json, AppError> cache_put_json(CacheStore& store, std::string_view ns, std::string_view key,
                                             std::string_view value, std::uint64_t ttl_seconds) {
  if (value.size() > kMaxJsonValueBytes) return fail(ErrorCode::cache_payload_too_large);
  if (!ttl_in_range(ttl_seconds)) return fail(ErrorCode::invalid_request);
  if (cache::is_client_owned_key(key)) return fail(ErrorCode::invalid_request);
  return stored_and_pruned(store.put_json_entry_and_prune(ns, key, value, static_cast<std::int64_t>(ttl_seconds)));
}

// Bytes and MIME type come from two separate reads of the store, so the entry can change in
// between; the second read has to handle a missing entry again.
std::expected<Json, AppError> cache_get_binary(CacheStore& store, std::string_view ns, std::string_view key) {
  auto bytes = store.get_entry(ns, key);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return Json(nullptr);
  auto mime = store.get_entry_mime(ns, key);
  if (!mime) return fail(mime.error());
  if (!*mime) return Json(nullptr);  // removed between the two reads
  Json result = Json::object();
  // The first star opens the result, the second the optional inside it; both were tested above.
  // Base64 lets arbitrary bytes travel in a JSON string, which cache_get_json cannot do.
  result["data"] = encode_base64(**bytes);
  result["mime"] = std::move(**mime);
  return result;
}

std::expected<Json, AppError> cache_put_binary(CacheStore& store, std::string_view ns, std::string_view key,
                                               std::string_view data, std::string_view mime,
                                               std::uint64_t ttl_seconds) {
  // The size follows from the text's length: a page's oversized text is refused before a
  // byte of it is decoded, so no call makes Lumora allocate more than the limit.
  auto size = decoded_base64_size(data);
  if (!size) return fail(ErrorCode::invalid_request);
  if (*size > kMaxBinaryBytes) return fail(ErrorCode::cache_payload_too_large);
  // A plausible length does not prove the text valid, so decoding can still fail after the size
  // was accepted.
  auto bytes = decode_base64(data);
  if (!bytes) return fail(ErrorCode::invalid_request);
  // From here on the checks concern the metadata. They come after the data, so a call that is
  // wrong in both ways is answered for its data.
  if (!ttl_in_range(ttl_seconds)) return fail(ErrorCode::invalid_request);
  if (!mime_acceptable(mime)) return fail(ErrorCode::invalid_request);
  if (cache::is_client_owned_key(key)) return fail(ErrorCode::invalid_request);
  return stored_and_pruned(store.put_entry_and_prune(ns, key, *bytes, mime, static_cast<std::int64_t>(ttl_seconds)));
}

// Answers the number of entries removed in both forms. Without a key that is the store's count for
// the namespace; with one it is 1, or 0 if there was nothing to delete, which is not an error. An
// empty string is still a key and does not clear the namespace.
std::expected<Json, AppError> cache_clear(CacheStore& store, std::string_view ns,
                                          std::optional<std::string_view> key) {
  if (!key) {
    auto removed = store.clear_namespace(ns);
    if (!removed) return fail(removed.error());
    return Json(*removed);
  }
  auto removed = store.delete_entry(ns, *key);
  if (!removed) return fail(removed.error());
  // removed itself tells whether the call worked; the value inside it tells whether an entry was
  // there.
  return Json(*removed ? 1u : 0u);
}

std::expected<Json, AppError> cache_stats(CacheStore& store, std::string_view ns) {
  auto stats = store.namespace_stats(ns);
  if (!stats) return fail(stats.error());
  // The member names are what the page reads, so renaming one changes the command's interface.
  Json result = Json::object();
  result["entries"] = stats->entries;
  result["bytes"] = stats->bytes;
  result["limit"] = stats->limit;
  return result;
}

// Builds the rows, each joining a declaration to a thin body that unpacks the arguments for one of
// the functions above. The names and types read in a body must match those declared in its row,
// because the Args accessors treat a mismatch as a broken invariant.
std::vector<Command> cache_commands() {
  const std::vector<StateSpec> store{needs<CacheStore>("store")};
  const ArgSpec ns{"namespace", ArgType::String};
  const ArgSpec key{"key", ArgType::String};
  const ArgSpec ttl{"ttlSeconds", ArgType::UnsignedInteger};
  std::vector<Command> rows;

  rows.push_back({"cache_get_json", {ns, key}, store, RunMode::Handler, [](const Args& args, Context& context) -> Result {
                    return cache_get_json(store_of(context), args.string("namespace"), args.string("key"));
                  }});

  rows.push_back({"cache_put_json",
                  {ns, key, {"value", ArgType::String}, ttl},
                  store,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    // The strings returned by args are temporaries that live until the end of this
                    // statement, so the views passed on stay valid for the whole call. A callee
                    // that kept a view beyond its return would be left with a dangling one.
                    return cache_put_json(store_of(context), args.string("namespace"), args.string("key"),
                                                 args.string("value"), args.u64("ttlSeconds"));
                  }});

  rows.push_back({"cache_get_binary", {ns, key}, store, RunMode::Handler, [](const Args& args, Context& context) -> Result {
                    return cache_get_binary(store_of(context), args.string("namespace"), args.string("key"));
                  }});

  rows.push_back({"cache_put_binary",
                  {ns, key, {"data", ArgType::String}, {"mime", ArgType::String}, ttl},
                  store,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    return cache_put_binary(store_of(context), args.string("namespace"), args.string("key"),
                                                   args.string("data"), args.string("mime"), args.u64("ttlSeconds"));
                  }});

  // The key is optional, and null counts as absent: {"namespace":"a","key":null} clears the whole
  // namespace, just as leaving the key out does.
  rows.push_back({"cache_clear",
                  {ns, {"key", ArgType::String, true}},
                  store,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    // Held in a named variable because the view made from it below must not
                    // outlive the string.
                    std::optional<std::string> key = args.optional_string("key");
                    return cache_clear(store_of(context), args.string("namespace"),
                                              key ? std::optional<std::string_view>(*key) : std::nullopt);
                  }});

  rows.push_back({"cache_stats", {ns}, store, RunMode::Handler, [](const Args& args, Context& context) -> Result {
                    return cache_stats(store_of(context), args.string("namespace"));
                  }});
  return rows;
}

}  // namespace lumora::commands
