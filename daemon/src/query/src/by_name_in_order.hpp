// Values kept by bus connection name, a bounded number of them.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace pexar::daemon {

// Values by connection name, at most `bound` of them, in the order they were
// added: beyond the bound the first added go first. Not locked: each user keeps
// its own lock.
template <class T>
class ByNameInOrder {
 public:
  explicit ByNameInOrder(std::size_t bound) : bound_(bound) {}

  T* find(const std::string& name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second.value;
  }

  // The value kept under `name`, else `value`, added; `on_drop` sees each value
  // dropped for room.
  template <class OnDrop>
  T& emplace(const std::string& name, T value, OnDrop on_drop) {
    if (auto it = by_name_.find(name); it != by_name_.end()) return it->second.value;
    while (by_name_.size() >= bound_) {
      auto oldest = by_name_.find(order_.front());
      on_drop(oldest->second.value);
      by_name_.erase(oldest);
      order_.pop_front();
    }
    order_.push_back(name);
    return by_name_.emplace(name, Entry{std::move(value), std::prev(order_.end())}).first->second.value;
  }

  void erase(const std::string& name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    order_.erase(it->second.position);
    by_name_.erase(it);
  }

  void clear() {
    by_name_.clear();
    order_.clear();
  }

  std::size_t size() const { return by_name_.size(); }

 private:
  struct Entry {
    T value;
    std::list<std::string>::iterator position;
  };
  std::size_t bound_;
  std::unordered_map<std::string, Entry> by_name_;
  std::list<std::string> order_;
};

}  // namespace pexar::daemon
