#pragma once
// The member names of one JSON object under construction, for finding a repeated name in
// constant time. Internal to the strict reader (json.cc); its own header so that tests can
// count the work a list of names costs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/json.h"
#include "core/keyed_hash.h"

namespace lumora::json_detail {

// A page or a peer controls how many members an object has, and comparing each new name
// with every earlier one made reading quadratic in that count. Small objects, the usual
// case, are scanned; from kScanned members on, an open-addressing table holds each name's
// hash and its position in the member list (stable while the object grows), so a lookup
// touches one slot and compares a name only when the hashes agree. The hash is keyed with a
// per-process random key: an unkeyed one (std::hash) can be run backwards, and names made to
// share one value would turn every lookup into a walk over all the names before it.
// REQUIRES: `members` outlives this and only grows at its end.
class MemberNames {
 public:
  explicit MemberNames(const Json::object_t& members) : members_(&members) {}

  // Where `name` already sits, if it does.
  std::optional<std::size_t> find(std::string_view name) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < members_->size(); ++i) {
        ++probes_;
        if (name_at(i) == name) return i;
      }
      return std::nullopt;
    }
    const std::uint32_t hash = hash_of(name);
    for (std::size_t i = hash & mask(); slots_[i].taken; i = (i + 1) & mask()) {
      ++probes_;
      if (slots_[i].hash == hash && name_at(slots_[i].position) == name) return slots_[i].position;
    }
    return std::nullopt;
  }

  // REQUIRES: the member at `position` was just appended and its name was not present.
  void add(std::size_t position) {
    if (slots_.empty()) {
      if (members_->size() < kScanned) return;
      slots_.resize(4 * kScanned);
      for (std::size_t i = 0; i < members_->size(); ++i) insert(hash_of(name_at(i)), i);
      return;
    }
    if (2 * (members_->size()) > slots_.size()) {
      std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(2 * slots_.size()));
      for (const Slot& slot : old)
        if (slot.taken) insert(slot.hash, slot.position);
    }
    insert(hash_of(name_at(position)), position);
  }

  // Slots and names looked at so far, by lookups and insertions alike: the work the names
  // have cost, which stays near one per name whatever the names are.
  std::size_t probes() const { return probes_; }

 private:
  static constexpr std::size_t kScanned = 16;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position : 31 = 0;
    std::uint32_t taken : 1 = 0;
  };

  static std::uint32_t hash_of(std::string_view name) {
    const std::uint64_t h = process_keyed_hash(name);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  std::size_t mask() const { return slots_.size() - 1; }
  std::string_view name_at(std::size_t position) const {
    return (members_->begin() + static_cast<std::ptrdiff_t>(position))->first;
  }
  void insert(std::uint32_t hash, std::size_t position) {
    // A text large enough to pass 2^31 members would be tens of GiB; every reader is bounded far below.
    LUMORA_CHECK(position < (std::size_t{1} << 31));
    std::size_t i = hash & mask();
    for (; slots_[i].taken; i = (i + 1) & mask()) ++probes_;
    slots_[i] = Slot{hash, static_cast<std::uint32_t>(position), 1};
  }

  const Json::object_t* members_;
  std::vector<Slot> slots_;  // empty while the object is small; else a power of two, at most half full
  mutable std::size_t probes_ = 0;
};

}  // namespace lumora::json_detail
