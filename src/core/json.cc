/*
 * Turns JSON text into a DOM and reads typed members out of it, reporting failures as `JsonError`.
 * The parser drives `StrictBuilder` through callbacks: values go through `place`, which attaches
 * them to the innermost open container, and a callback that returns false stops the parse, its
 * reason kept for `failure`. `parse_json_record` adds the duplicate and object checks, and
 * `RecordReader` then looks members up in the finished value.
 */
#include "core/json.h"

#include "core/check.h"
#include "core/member_names.h"

#include <limits>
#include <optional>
#include <cstdint>
#include <utility>

namespace lumora {
namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, with a depth limit and an
// optional refusal of repeated member names.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(Json& root, JsonLimits limits) : root_(root), limits_(limits) {}

  JsonError failure() const { return failure_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return fail(JsonError::Syntax); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  // Looks the name up among those already in the innermost object and leaves the result, with the
  // name itself, for the `place` call of the value that follows. A nested container is placed
  // before its own keys arrive, so those may overwrite both fields.
  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    repeated_at_ = frame.names->find(name);
    if (repeated_at_ && limits_.reject_duplicate_keys) return fail(JsonError::DuplicateKey);
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail(JsonError::Syntax);
  }

 private:
  struct Frame {
    // Points into the tree, not into `stack_`. It stays valid because a parent gains no element
    // while one of its children is open.
    Json* container;
    std::optional<json_detail::MemberNames> names;  // objects only
  };

  bool fail(JsonError error) {
    if (!failed_) failure_ = error;
    failed_ = true;
    return false;
  }

  // Places a value where the grammar says it goes; returns where it landed.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    Json& parent = *frame.container;
    // Arrays are handled before `repeated_at_` is looked at, since it may be left from an
    // enclosing object: in a lenient read of {"a":1,"a":[5]} it is still 0 when 5 arrives.
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    if (repeated_at_) {
      // A repeated name without strictness keeps its first place and the last value, as
      // nlohmann does.
      Json& slot = (members.begin() + static_cast<std::ptrdiff_t>(*repeated_at_))->second;
      slot = std::move(value);
      return &slot;
    }
    // Appended directly: the object's own insert would search every member again.
    static_cast<Json::object_t::Container&>(members).emplace_back(std::move(pending_key_), std::move(value));
    // Must follow the append, because `add` reads the name back from the member list.
    frame.names->add(members.size() - 1);
    return &members.back().second;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    // The stack size is the number of containers already open: with a limit of 127, the 127th
    // opens at size 126 and the 128th is refused at 127, before it is placed.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) return fail(JsonError::TooDeep);
    Json* placed = place(std::move(container));
    Frame frame{placed, std::nullopt};
    // `container` has been moved from, so the name index is built on the object now in the tree.
    if (placed->is_object()) frame.names.emplace(placed->get_ref<const Json::object_t&>());
    stack_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  JsonLimits limits_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::optional<std::size_t> repeated_at_;  // the pending name's earlier place in its object
  bool failed_ = false;
  JsonError failure_ = JsonError::Syntax;
};

}  // namespace

std::string_view describe(JsonError error) {
  switch (error) {
    case JsonError::Syntax: return "invalid JSON";
    case JsonError::TooDeep: return "JSON nested too deeply";
    case JsonError::DuplicateKey: return "duplicate JSON member";
    case JsonError::NotObject: return "JSON value is not an object";
    case JsonError::MissingMember: return "JSON member missing";
    case JsonError::WrongType: return "JSON member has the wrong type";
  }
  return "invalid JSON";
}

// The builder writes into `root`, which is handed out only when the whole text parsed; a failed
// parse discards the partial tree. A standard exception thrown on the way, allocation failure
// included, is reported as Syntax.
std::expected<Json, JsonError> parse_json(std::string_view text, JsonLimits limits) {
  Json root;
  StrictBuilder builder(root, limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::unexpected(JsonError::Syntax);
  }
  if (!ok) return std::unexpected(builder.failure());
  return root;
}

std::expected<Json, JsonError> parse_json_record(std::string_view text) {
  auto value = parse_json(text, JsonLimits{.reject_duplicate_keys = true});
  if (!value) return value;
  if (!value->is_object()) return std::unexpected(JsonError::NotObject);
  return value;
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool RecordReader::has(std::string_view name) const {
  return object_.is_object() && object_.contains(name);
}

// Tells a value that is no object from an object lacking the name. The pointer refers into
// `object_`, so it lasts only while that value is left unchanged.
std::expected<const Json*, JsonError> RecordReader::member(std::string_view name) const {
  if (!object_.is_object()) return std::unexpected(JsonError::NotObject);
  auto it = object_.find(name);
  if (it == object_.end()) return std::unexpected(JsonError::MissingMember);
  return &*it;
}

std::expected<std::string, JsonError> RecordReader::string(std::string_view name) const {
  auto value = member(name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(JsonError::WrongType);
  return (*value)->get<std::string>();
}

std::expected<std::uint64_t, JsonError> RecordReader::u64(std::string_view name) const {
  auto value = member(name);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores integers written with a minus sign as signed, so -1 is refused here while -0
  // passes as 0.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::unexpected(JsonError::WrongType);
}

std::expected<std::int64_t, JsonError> RecordReader::i64(std::string_view name) const {
  auto value = member(name);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (v.is_number_unsigned()) {
    // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808
    // is refused instead of turning negative.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(JsonError::WrongType);
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(JsonError::WrongType);
}

std::expected<bool, JsonError> RecordReader::boolean(std::string_view name) const {
  auto value = member(name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(JsonError::WrongType);
  return (*value)->get<bool>();
}

std::expected<std::vector<std::string>, JsonError> RecordReader::strings(
    std::string_view name) const {
  auto value = member(name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(JsonError::WrongType);
  std::vector<std::string> out;
  out.reserve((*value)->size());
  for (const Json& item : **value) {
    // One element of another type fails the whole read; an empty array gives an empty vector.
    if (!item.is_string()) return std::unexpected(JsonError::WrongType);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, JsonError> RecordReader::optional_string(
    std::string_view name) const {
  if (!object_.is_object()) return std::unexpected(JsonError::NotObject);
  auto it = object_.find(name);
  // Looked up here and not through `member`, which would report an absent name as MissingMember.
  if (it == object_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(JsonError::WrongType);
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace lumora
