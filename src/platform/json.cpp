/*
 * Parses JSON text into a document tree and writes trees back as text. The library's parser
 * reports values, keys and brackets to a builder, which attaches them to the innermost open
 * container and stops the parse by returning false. The builder keeps the first error text, and
 * the parse wrapper turns it into the failed result. One template serves both value types, so they
 * share limits and messages.
 */
#include "platform/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostdesk::platform::json {

namespace {

// Builds the document while enforcing depth and (optionally) key uniqueness.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(const ParseOptions& options) : options_(options) {}

  bool null() { return add(J(nullptr)); }
  bool boolean(bool v) { return add(J(v)); }
  bool number_integer(number_integer_t v) { return add(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(J(v)); }
  bool string(string_t& v) { return add(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (options_.reject_duplicate_keys && stack_.back()->contains(k))
      return fail(fmt::format("duplicate field `{}`", k));
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos)
      what.erase(0, end + 2);
    return fail(std::move(what));
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a value at the root, at the end of an array or under the last key, and returns where it
  // now lives. The stacked pointers stay valid because only the innermost open container grows;
  // its parents gain nothing until it closes.
  J* insert(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key finds its existing slot here, so {"a":1,"a":2} ends with a = 2.
    J& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool add(J v) {
    insert(std::move(v));
    return true;
  }

  bool open(J v) {
    // Tested before the push: with max_depth 2, [[1]] passes and [[[1]]] fails at its third
    // bracket, when two are already open. Plain values do not count.
    if (static_cast<int>(stack_.size()) >= options_.max_depth) return fail("recursion limit exceeded");
    // The container is attached while still empty, which uses key_ before an inner key overwrites
    // it.
    stack_.push_back(insert(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Held by reference, so the options must outlive the builder.
  const ParseOptions& options_;
  J root_;
  std::vector<J*> stack_;
  string_t key_;
  std::string error_;
};

template <class J>
Result<J> parse_as(std::string_view text, const ParseOptions& options) {
  StrictBuilder<J> builder(options);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

template <class J>
std::string dump_as(const J& value, int indent) {
  // The library's default handler throws on invalid UTF-8; replace does not. A negative indent
  // gives the compact form, while 0 would still break lines.
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) { return parse_as<Json>(text, options); }
Result<OrderedJson> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_as<OrderedJson>(text, options);
}

std::string dump(const Json& value) { return dump_as(value, -1); }
std::string dump(const OrderedJson& value) { return dump_as(value, -1); }
std::string dump_pretty(const Json& value) { return dump_as(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_as(value, 2); }

}  // namespace hostdesk::platform::json
