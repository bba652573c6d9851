/*
 * Keeps the registered secrets and hides them in text. Adding a secret builds a new sorted list
 * and then raises the generation number; each thread compares that number with its cached one and
 * takes the lock only to fetch a newer list. Redaction collects all matches first and merges the
 * overlapping ones before it writes markers.
 */
#include "logging/redaction.h"

#include <algorithm>

namespace hostdesk::logging {

RedactionList::RedactionList() {
  // Ids start at 1, so a fresh thread cache with owner 0 matches no instance.
  static std::atomic<std::uint64_t> next_id{1};
  id_ = next_id.fetch_add(1);
}

void RedactionList::add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mu_);
  if (std::find(order_.begin(), order_.end(), secret) != order_.end()) return;
  order_.emplace_back(secret);
  // A new list is built each time, because other threads may still be reading the published one.
  auto sorted = std::make_shared<List>(order_);
  std::stable_sort(sorted->begin(), sorted->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  list_ = std::move(sorted);
  // Raised after the list is replaced, so a reader that sees the new number finds the new list
  // under the lock.
  generation_.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> RedactionList::entries() const {
  std::lock_guard lock(mu_);
  return order_;
}

// The reference stays valid until this thread's next refresh, which may release the list.
const RedactionList::List& RedactionList::current() const {
  struct Cache {
    std::uint64_t owner = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const List> list;
  };
  thread_local Cache cache;
  const std::uint64_t gen = generation_.load(std::memory_order_acquire);
  if (cache.owner != id_ || cache.generation != gen || !cache.list) {
    std::lock_guard lock(mu_);
    cache.owner = id_;
    // Read again under the lock, where add() changes both, so number and list belong together.
    cache.generation = generation_.load(std::memory_order_relaxed);
    cache.list = list_;
  }
  return *cache.list;
}

std::string RedactionList::redact(std::string_view text) const {
  if (generation_.load(std::memory_order_acquire) == 0 || text.empty()) return std::string(text);
  const List& list = current();
  // Every occurrence of every secret, as [begin, end) stretches.
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  for (const auto& secret : list) {
    for (std::size_t pos = text.find(secret); pos != std::string_view::npos;
         pos = text.find(secret, pos + 1)) {
      hits.emplace_back(pos, pos + secret.size());
    }
  }
  if (hits.empty()) return std::string(text);
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < hits.size();) {
    std::size_t begin = hits[i].first;
    std::size_t end = hits[i].second;
    // Strictly less, so stretches that only touch stay separate: "abab" with secret "ab" gives two
    // markers.
    for (++i; i < hits.size() && hits[i].first < end; ++i) end = std::max(end, hits[i].second);
    out.append(text.substr(copied, begin - copied));
    out.append(kRedactionMarker);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

RedactionList& redaction_list() {
  static RedactionList list;
  return list;
}

std::string redact(std::string_view text) { return redaction_list().redact(text); }

}  // namespace hostdesk::logging
