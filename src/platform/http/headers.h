#pragma once
// An ordered list of header fields with case-insensitive names, as they go
// on the wire (order kept, repeats allowed).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostdesk::platform::http {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // True when a comma-separated value of `name` equals `token` (case-insensitive).
  bool has_token(std::string_view name, std::string_view token) const;

  // Appends a field (repeats allowed).
  Headers& add(std::string name, std::string value);
  // Replaces every field of `name` by one.
  Headers& set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace hostdesk::platform::http
