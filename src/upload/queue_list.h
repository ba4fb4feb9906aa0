#pragma once
// One namespace's upload queue in memory: items in queue order, found by queue id and
// counted by source file in logarithmic time, so that a queue of thousands costs each
// chunk's record the same as a queue of one.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upload/queue_item.h"

namespace lumora::upload {

class QueueList {
 public:
  // An item's place in queue order; places only grow, so appending never moves another item.
  using Place = std::uint64_t;
  // What a change replaced at one place: the item that was there, or nothing (it appended).
  struct Previous {
    Place place;
    std::optional<UploadQueueItem> item;
  };

  QueueList() = default;
  explicit QueueList(std::vector<UploadQueueItem> items);

  std::vector<UploadQueueItem> items() const;
  std::size_t size() const { return by_place_.size(); }
  bool contains(std::string_view id) const { return by_id_.contains(id); }
  std::size_t items_of_source(std::string_view source) const;
  template <class Visit>
  void for_each(Visit visit) const {
    for (const auto& [place, item] : by_place_) visit(item);
  }

  // Replaces the first item with the item's id in place, or appends it.
  Previous upsert(const UploadQueueItem& item);
  // Removes every item with the id, keeping the order of the others.
  std::vector<Previous> remove(std::string_view id);
  // Undoes one change: puts the previous item back at its place, or takes out what was
  // appended there.
  void restore(Previous previous);

 private:
  void insert_at(Place place, UploadQueueItem item);
  void erase_at(Place place);

  std::map<Place, UploadQueueItem> by_place_;
  // Ordered maps: ids and paths come from stored documents and pages, so no hash to flood.
  std::map<std::string, std::set<Place>, std::less<>> by_id_;
  std::map<std::string, std::size_t, std::less<>> by_source_;
  Place next_ = 0;
};

}  // namespace lumora::upload
