#pragma once
// Application state objects, registered once at start-up and looked up by type.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lumora {

class StateRegistry {
 public:
  // REQUIRES: no object of type T registered yet.
  template <class T>
  void add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_.emplace(std::type_index(typeid(T)), std::move(object));
  }

  // nullptr when no object of type T was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> objects_;
};

}  // namespace lumora
