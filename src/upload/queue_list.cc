/*
 * Keeps a queue in three maps that must agree: items by place, places by id, and item counts by
 * source path. Edits reach them through insert_at() and erase_at(), and upsert() and remove()
 * return the records that restore() needs to undo them.
 */
#include "upload/queue_list.h"

namespace lumora::upload {

QueueList::QueueList(std::vector<UploadQueueItem> items) {
  for (auto& item : items) insert_at(next_++, std::move(item));
}

std::vector<UploadQueueItem> QueueList::items() const {
  std::vector<UploadQueueItem> out;
  out.reserve(by_place_.size());
  for (const auto& [place, item] : by_place_) out.push_back(item);
  return out;
}

std::size_t QueueList::items_of_source(std::string_view source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

QueueList::Previous QueueList::upsert(const UploadQueueItem& item) {
  auto found = by_id_.find(item.id);
  if (found == by_id_.end()) {
    const Place place = next_++;
    insert_at(place, item);
    return {place, std::nullopt};
  }
  // Stored lists may repeat an id; the lowest place, the first in queue order, is the one
  // replaced.
  const Place place = *found->second.begin();
  Previous previous{place, by_place_.at(place)};
  erase_at(place);
  insert_at(place, item);
  return previous;
}

std::vector<QueueList::Previous> QueueList::remove(std::string_view id) {
  std::vector<Previous> removed;
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return removed;
  // A copy, because erase_at() shrinks this set and drops it once empty.
  const std::set<Place> places = found->second;
  for (Place place : places) {
    removed.push_back({place, by_place_.at(place)});
    erase_at(place);
  }
  return removed;
}

void QueueList::restore(Previous previous) {
  if (by_place_.contains(previous.place)) erase_at(previous.place);
  if (previous.item) insert_at(previous.place, std::move(*previous.item));
}

void QueueList::insert_at(Place place, UploadQueueItem item) {
  // The indexes come first, because the item is moved from below.
  by_id_[item.id].insert(place);
  ++by_source_[item.source_path];
  by_place_.emplace(place, std::move(item));
}

void QueueList::erase_at(Place place) {
  auto it = by_place_.find(place);
  // Refers into by_place_, so that entry is erased last. Emptied index entries go too, or
  // contains() would still find the id.
  const UploadQueueItem& item = it->second;
  if (auto ids = by_id_.find(item.id); ids != by_id_.end()) {
    ids->second.erase(place);
    if (ids->second.empty()) by_id_.erase(ids);
  }
  if (auto sources = by_source_.find(item.source_path); sources != by_source_.end() && --sources->second == 0)
    by_source_.erase(sources);
  by_place_.erase(it);
}

}  // namespace lumora::upload
