// Inventory<T>: keeps track of the live objects of one kind without owning them.
//
// `track(v)` returns a TrackedObject; the object is alive until its last TrackedObject copy is
// dropped. `list()` gives the objects alive at the time of the call. Dead entries are compacted
// lazily, when the entry vector holds at least twice as many entries as there are live objects.
// Every change of the live count signals the inventory's condition variable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrow {

template <typename T>
class Inventory;

template <typename T>
class TrackedObject {
 public:
  const T& value() const { return record_->value; }
  const T& operator*() const { return record_->value; }
  const T* operator->() const { return &record_->value; }
  // Number of TrackedObject copies sharing this object.
  long use_count() const { return record_.use_count(); }

 private:
  friend class Inventory<T>;
  struct Record;
  explicit TrackedObject(std::shared_ptr<Record> r) : record_(std::move(r)) {}
  std::shared_ptr<Record> record_;
};

template <typename T>
class Inventory {
 public:
  struct Items {
    size_t count = 0;
    std::vector<std::weak_ptr<typename TrackedObject<T>::Record>> entries;
  };

  // The locked items; unlocks when dropped.
  class ItemsGuard {
   public:
    Items& operator*() { return *items_; }
    Items* operator->() { return items_; }

   private:
    friend class Inventory<T>;
    ItemsGuard(std::unique_lock<std::mutex> lock, Items* items)
        : lock_(std::move(lock)), items_(items) {}
    std::unique_lock<std::mutex> lock_;
    Items* items_;
  };

  Inventory() : inner_(std::make_shared<Inner>()) {}

  TrackedObject<T> track(T value) const {
    auto record = std::make_shared<typename TrackedObject<T>::Record>(std::move(value), inner_);
    {
      ItemsGuard items = lock_items(*inner_);
      items->entries.push_back(record);
      items->count += 1;
    }
    inner_->cv.notify_all();
    return TrackedObject<T>(std::move(record));
  }

  std::vector<TrackedObject<T>> list() const {
    std::vector<TrackedObject<T>> out;
    ItemsGuard items = lock_items(*inner_);
    out.reserve(items->count);
    for (const auto& weak : items->entries) {
      if (auto strong = weak.lock()) out.push_back(TrackedObject<T>(std::move(strong)));
    }
    return out;
  }

  ItemsGuard lock_items() const { return lock_items(*inner_); }

 private:
  friend struct TrackedObject<T>::Record;
  struct Inner {
    std::mutex mutex;
    Items items;
    std::condition_variable cv;
  };

  static ItemsGuard lock_items(Inner& inner) {
    std::unique_lock lock(inner.mutex);
    Items& items = inner.items;
    if (items.entries.size() >= 2 * items.count) {
      size_t i = 0;
      while (i < items.entries.size()) {
        if (items.entries[i].expired()) {
          items.entries[i] = std::move(items.entries.back());
          items.entries.pop_back();
        } else {
          ++i;
        }
      }
    }
    return ItemsGuard(std::move(lock), &items);
  }

  std::shared_ptr<Inner> inner_;
};

template <typename T>
struct TrackedObject<T>::Record {
  Record(T v, std::shared_ptr<typename Inventory<T>::Inner> inv)
      : value(std::move(v)), inventory(std::move(inv)) {}
  ~Record() {
    {
      auto items = Inventory<T>::lock_items(*inventory);
      items->count -= 1;
    }
    inventory->cv.notify_all();
  }
  T value;
  std::shared_ptr<typename Inventory<T>::Inner> inventory;
};

}  // namespace kestrow
