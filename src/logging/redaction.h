#pragma once
// The process-wide list of secret texts that no log line may show.
//
// Registration is rare (a handful of tokens per run) and redaction runs on
// every event from every thread, so readers take no lock: each thread keeps
// its own reference to the current list and refreshes it only when the
// list's generation number moved.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hostdesk::logging {

// What every registered secret is replaced by.
inline constexpr std::string_view kRedactionMarker = "<redacted>";

class RedactionList {
 public:
  RedactionList();

  // Adds `secret` unless an equal entry is there (an empty text is ignored).
  // The caller decides what is worth registering (secrets::register_for_redaction).
  void add(std::string_view secret);

  // `text` with every occurrence of a registered secret replaced by the
  // marker. Occurrences of several secrets that overlap or nest are hidden
  // as one stretch, so no part of either shows.
  std::string redact(std::string_view text) const;

  // The entries in registration order.
  std::vector<std::string> entries() const;

 private:
  using List = std::vector<std::string>;  // longest first, then registration order
  // This thread's reference to the current list (no shared counter touched
  // unless the list changed).
  const List& current() const;

  mutable std::mutex mu_;  // guards list_ and order_; taken by add() and on refresh
  std::shared_ptr<const List> list_ = std::make_shared<List>();
  List order_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t id_;  // tells the threads' cached lists of two instances apart
};

// The list the console and the in-app log redact against.
RedactionList& redaction_list();

// redaction_list().redact(text).
std::string redact(std::string_view text);

}  // namespace hostdesk::logging
