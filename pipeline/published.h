#pragma once
// A value that tells its observers of every change before it stores the new value, so a view
// that shows it can redraw from the new value while the old one is still in place. Used on the
// main actor only: no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tavik::pipeline {

class Tavik;

// Ends an observation when it is destroyed (or reset).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }

  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class Published {
 public:
  // Told the new value before it is stored; `value()` still gives the old one.
  using Observer = std::function<void(const T& next)>;

  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& value() const { return value_; }

  // The observation ends with the returned subscription, which must not outlive this value.
  [[nodiscard]] Subscription observe(Observer observer) {
    const uint64_t id = nextId_++;
    observers_->emplace(id, std::move(observer));
    return Subscription([observers = std::weak_ptr(observers_), id] {
      if (auto list = observers.lock()) list->erase(id);
    });
  }

 private:
  friend class Tavik;

  // Every write announces, even of an equal value, as a published value does.
  void set(T next) {
    // Observers may subscribe or unsubscribe while being told.
    std::vector<Observer> told;
    told.reserve(observers_->size());
    for (const auto& [id, observer] : *observers_) told.push_back(observer);
    for (const Observer& observer : told) observer(next);
    value_ = std::move(next);
  }

  T value_;
  std::shared_ptr<std::map<uint64_t, Observer>> observers_ = std::make_shared<std::map<uint64_t, Observer>>();
  uint64_t nextId_ = 0;
};

}  // namespace tavik::pipeline
