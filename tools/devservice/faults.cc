/*
 * Turns JSON fault rules into checked FaultRule values and picks the fault, if there is one, for
 * each request. Parsing goes member by member through three small readers and then checks how the
 * members combine, so the table receives rules that make sense. The table keeps its rules in the
 * order they were added and counts them down in place as requests use them up. What to_json writes
 * therefore shows the uses still left, not those first asked for.
 */
#include "tools/devservice/faults.h"

#include <set>
#include <string_view>

namespace lumora::devservice {
namespace {

// The result has two layers: the outer one carries an error, the inner one says whether the member
// was given. JSON null counts as absent. Callers therefore dereference once for the optional and
// twice for the text.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value,
                                                                     std::string_view name) {
  auto it = value.find(name);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string(name) + " must be a string");
  return it->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_number(const Json& value,
                                                                         std::string_view name,
                                                                         std::uint64_t low,
                                                                         std::uint64_t high) {
  auto it = value.find(name);
  if (it == value.end() || it->is_null()) return std::nullopt;
  // A whole number may be held as signed or unsigned, so both are accepted, while 4.5 and "503"
  // are refused. The sign is checked before the conversion below, since -2 read as unsigned would
  // become a huge number.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return std::unexpected(std::string(name) + " must be a whole number");
  auto number = it->get<std::uint64_t>();
  if (number < low || number > high)
    return std::unexpected(std::string(name) + " must be between " + std::to_string(low) +
                           " and " + std::to_string(high));
  return number;
}

std::expected<bool, std::string> flag(const Json& value, std::string_view name) {
  auto it = value.find(name);
  if (it == value.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(std::string(name) + " must be true or false");
  return it->get<bool>();
}

}  // namespace

// The checks run from the general to the particular and the first failure is returned: object,
// unknown members, each member's type and range, then combinations.
std::expected<FaultRule, std::string> parse_fault_rule(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a fault rule must be a JSON object"));
  static const std::set<std::string, std::less<>> known = {
      "method", "path", "api", "status", "body", "content_type", "drop", "reset", "delay_ms", "skip", "count", "always"};
  for (const auto& item : value.items())
    if (!known.contains(item.key())) return std::unexpected("unknown member " + item.key());

  FaultRule rule;
  auto method = optional_text(value, "method");
  if (!method) return std::unexpected(method.error());
  auto path = optional_text(value, "path");
  if (!path) return std::unexpected(path.error());
  auto api = optional_text(value, "api");
  if (!api) return std::unexpected(api.error());
  auto body = optional_text(value, "body");
  if (!body) return std::unexpected(body.error());
  auto content_type = optional_text(value, "content_type");
  if (!content_type) return std::unexpected(content_type.error());
  auto status = optional_number(value, "status", 100, 599);
  if (!status) return std::unexpected(status.error());
  auto delay = optional_number(value, "delay_ms", 1, 600000);
  if (!delay) return std::unexpected(delay.error());
  auto skip = optional_number(value, "skip", 0, UINT32_MAX);
  if (!skip) return std::unexpected(skip.error());
  auto count = optional_number(value, "count", 1, UINT32_MAX);
  if (!count) return std::unexpected(count.error());
  auto drop = flag(value, "drop");
  if (!drop) return std::unexpected(drop.error());
  auto reset = flag(value, "reset");
  if (!reset) return std::unexpected(reset.error());
  auto always = flag(value, "always");
  if (!always) return std::unexpected(always.error());

  rule.method = *method;
  rule.path = *path;
  rule.api = *api;
  if (*status) rule.action.status = static_cast<int>(**status);
  if (*body) rule.action.body = **body;
  if (*content_type) rule.action.content_type = **content_type;
  if (*delay) rule.action.delay_ms = static_cast<int>(**delay);
  rule.action.drop = *drop;
  rule.action.reset = *reset;
  // An absent skip lets no request through first, and an absent count makes the rule act once.
  rule.skip = skip->value_or(0);
  rule.count = count->value_or(1);
  rule.always = *always;

  // A delay of 0 can only mean that none was given, because the reader above accepts 1 and up.
  // Without this check a rule with only a path would match requests and change nothing.
  if (!rule.action.status && !rule.action.drop && !rule.action.reset && rule.action.delay_ms == 0)
    return std::unexpected(std::string("a fault rule needs status, drop, reset or delay_ms"));
  if ((rule.action.status ? 1 : 0) + (rule.action.drop ? 1 : 0) + (rule.action.reset ? 1 : 0) > 1)
    return std::unexpected(std::string("status, drop and reset exclude each other"));
  // Looks at the JSON rather than at rule.count, which is 1 both when count was left out and when
  // it was given as 1.
  if (rule.always && value.contains("count"))
    return std::unexpected(std::string("always and count exclude each other"));
  return rule;
}

Json FaultRule::to_json() const {
  Json out = Json::object();
  if (method) out["method"] = *method;
  if (path) out["path"] = *path;
  if (api) out["api"] = *api;
  // Body and content type are written only along with a status, the one outcome that uses them.
  // Likewise, either always or count is written below, never both, since the parser refuses the
  // pair.
  if (action.status) {
    out["status"] = *action.status;
    out["body"] = action.body;
    out["content_type"] = action.content_type;
  }
  if (action.drop) out["drop"] = true;
  if (action.reset) out["reset"] = true;
  if (action.delay_ms > 0) out["delay_ms"] = action.delay_ms;
  out["skip"] = skip;
  if (always)
    out["always"] = true;
  else
    out["count"] = count;
  return out;
}

void FaultTable::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Returns a copy made under the lock, so the caller can go through it while requests keep changing
// the table.
std::vector<FaultRule> FaultTable::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

// Matching and counting happen under one lock, so two requests cannot both take the last use. With
// skip 1 and count 2, the first match passes, the second and third get the fault, and the third
// removes the rule.
std::optional<FaultAction> FaultTable::take(const std::string& method, const std::string& path,
                                            const std::string& api) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method && *it->method != method) continue;
    if (it->path && *it->path != path) continue;
    if (it->api && *it->api != api) continue;
    // A skipped request ends the search: this rule has decided, and later rules that also match
    // are not asked.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // The action is copied first because the erase destroys the rule it belongs to. Returning
    // right after also means the loop never advances an erased iterator. For an always rule the
    // count is not touched.
    FaultAction action = it->action;
    if (!it->always && --it->count == 0) rules_.erase(it);
    return action;
  }
  return std::nullopt;
}

}  // namespace lumora::devservice
