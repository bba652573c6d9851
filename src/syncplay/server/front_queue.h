#pragma once
// A first-in first-out queue on a vector, for the queues a Syncplay
// connection keeps for its whole life: they hold a frame or two at a time,
// and a std::deque keeps a block of 512 bytes (and its map) allocated from
// construction on, even while empty. An emptied queue gives back a buffer
// that a burst made large; a long one drops its taken front now and then.

#include <cstddef>
#include <utility>
#include <vector>

namespace hostdesk::syncplay {

template <class T>
class FrontQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  void push_back(T item) { items_.push_back(std::move(item)); }
  void push_front(T item) {
    if (head_ > 0)
      items_[--head_] = std::move(item);
    else
      items_.insert(items_.begin(), std::move(item));
  }
  // The taken item is reset at once, so what it holds goes with it.
  void pop_front() {
    items_[head_++] = T{};
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactFrom && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
    if (items_.capacity() > kKeptItems) std::vector<T>().swap(items_);
  }

 private:
  static constexpr std::size_t kKeptItems = 8;
  static constexpr std::size_t kCompactFrom = 32;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace hostdesk::syncplay
