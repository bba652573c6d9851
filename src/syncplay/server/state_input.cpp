#include "syncplay/server/state_input.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace hostdesk::syncplay {

namespace {

using json = nlohmann::json;

double number_or_zero(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// ---- The text reader ----

// One scalar value as the JSON parser would type it. Integers keep their
// kind (unsigned when not negative, as the parser stores them).
struct Scalar {
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating, boolean, null, string };
  Kind kind = Kind::null;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  bool b = false;

  bool is_number() const {
    return kind == Kind::unsigned_int || kind == Kind::signed_int || kind == Kind::floating;
  }
  double as_double() const {
    switch (kind) {
      case Kind::unsigned_int:
        return static_cast<double>(u);
      case Kind::signed_int:
        return static_cast<double>(i);
      default:
        return d;
    }
  }
  std::optional<std::uint64_t> as_non_negative_integer() const {
    if (kind == Kind::unsigned_int) return u;
    if (kind == Kind::signed_int && i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
};

// A strict reader of the subset of JSON the common State line uses. Every
// method returns false (or nothing) when the text leaves that subset; the
// line then goes to the full parser, which decides whether it is JSON at all.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }

  // A string without escapes or control characters (the line is valid UTF-8).
  std::optional<std::string_view> simple_string() {
    if (!eat('"')) return std::nullopt;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        const std::string_view out = s_.substr(start, i_ - start);
        ++i_;
        return out;
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++i_;
    }
    return std::nullopt;
  }

  // A number, true, false, null or a simple string.
  std::optional<Scalar> scalar() {
    skip_ws();
    if (i_ >= s_.size()) return std::nullopt;
    Scalar v;
    const char c = s_[i_];
    if (c == '"') {
      if (!simple_string()) return std::nullopt;
      v.kind = Scalar::Kind::string;
      return v;
    }
    if (word("true")) {
      v.kind = Scalar::Kind::boolean;
      v.b = true;
      return v;
    }
    if (word("false")) {
      v.kind = Scalar::Kind::boolean;
      return v;
    }
    if (word("null")) return v;
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return std::nullopt;
  }

 private:
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // JSON's number grammar; integers that do not fit 64 bits and floats out
  // of range are left to the full parser.
  std::optional<Scalar> number() {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return std::nullopt;
    }
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return std::nullopt;
      integer = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return std::nullopt;
      integer = false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    Scalar v;
    std::from_chars_result r{};
    if (integer && negative) {
      v.kind = Scalar::Kind::signed_int;
      r = std::from_chars(first, last, v.i);
    } else if (integer) {
      v.kind = Scalar::Kind::unsigned_int;
      r = std::from_chars(first, last, v.u);
    } else {
      v.kind = Scalar::Kind::floating;
      r = std::from_chars(first, last, v.d);
    }
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads the members of an object whose values are all scalars, calling
// `member(key, value)` for each; false when the text leaves the subset or
// `member` refuses (a duplicate key it cares about).
template <class F>
bool scalar_members(Reader& r, F&& member) {
  if (!r.eat('{')) return false;
  if (r.eat('}')) return true;
  while (true) {
    auto key = r.simple_string();
    if (!key || !r.eat(':')) return false;
    auto value = r.scalar();
    if (!value || !member(*key, *value)) return false;
    if (r.eat('}')) return true;
    if (!r.eat(',')) return false;
  }
}

// Notes a key once; a second sighting makes the line go to the full parser
// (which keeps the last of duplicate keys).
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool read_ignoring(Reader& r, StateInput& out) {
  if (!r.peek('{')) return r.scalar().has_value();  // not an object: ignored
  unsigned seen = 0;
  return scalar_members(r, [&](std::string_view key, const Scalar& v) {
    if (key == "server") {
      if (!first_time(seen, 1)) return false;
      out.ack_server = v.as_non_negative_integer();
    } else if (key == "client") {
      if (!first_time(seen, 2)) return false;
      out.ack_client = v.as_non_negative_integer();
    }
    return true;
  });
}

bool read_playstate(Reader& r, StateInput& out) {
  out.has_playstate = true;
  if (!r.peek('{')) return r.scalar().has_value();  // not an object: the defaults
  unsigned seen = 0;
  return scalar_members(r, [&](std::string_view key, const Scalar& v) {
    if (key == "position") {
      if (!first_time(seen, 1)) return false;
      out.position = v.is_number() ? v.as_double() : 0.0;
    } else if (key == "paused") {
      if (!first_time(seen, 2)) return false;
      if (v.kind == Scalar::Kind::boolean) out.paused = v.b;
    } else if (key == "doSeek") {
      if (!first_time(seen, 4)) return false;
      out.do_seek = v.kind == Scalar::Kind::boolean && v.b;
    }
    return true;
  });
}

bool read_ping(Reader& r, StateInput& out) {
  if (!r.peek('{')) {
    out.ping = StateInput::Ping::not_object;
    return r.scalar().has_value();
  }
  out.ping = StateInput::Ping::object;
  unsigned seen = 0;
  return scalar_members(r, [&](std::string_view key, const Scalar& v) {
    const double d = v.is_number() ? v.as_double() : 0.0;
    if (key == "latencyCalculation") {
      if (!first_time(seen, 1)) return false;
      out.latency_calculation = d;
    } else if (key == "clientRtt") {
      if (!first_time(seen, 2)) return false;
      out.client_rtt = d;
    } else if (key == "clientLatencyCalculation") {
      if (!first_time(seen, 4)) return false;
      out.client_latency_calculation = d;
    }
    return true;
  });
}

}  // namespace

StateInput read_state(const json& value) {
  StateInput in;
  if (!value.is_object()) return in;
  if (auto it = value.find("ignoringOnTheFly"); it != value.end() && it->is_object()) {
    in.ack_server = non_negative_integer(*it, "server");
    in.ack_client = non_negative_integer(*it, "client");
  }
  if (auto it = value.find("playstate"); it != value.end()) {
    in.has_playstate = true;
    if (it->is_object()) {
      in.position = number_or_zero(*it, "position");
      if (auto p = it->find("paused"); p != it->end() && p->is_boolean()) in.paused = p->get<bool>();
      if (auto s = it->find("doSeek"); s != it->end() && s->is_boolean()) in.do_seek = s->get<bool>();
    }
  }
  if (auto it = value.find("ping"); it != value.end()) {
    if (!it->is_object()) {
      in.ping = StateInput::Ping::not_object;
    } else {
      in.ping = StateInput::Ping::object;
      in.latency_calculation = number_or_zero(*it, "latencyCalculation");
      in.client_rtt = number_or_zero(*it, "clientRtt");
      in.client_latency_calculation = number_or_zero(*it, "clientLatencyCalculation");
    }
  }
  return in;
}

std::optional<StateInput> parse_state_line(std::string_view line) {
  Reader r(line);
  if (!r.eat('{')) return std::nullopt;
  auto top = r.simple_string();
  if (!top || *top != "State" || !r.eat(':') || !r.eat('{')) return std::nullopt;
  StateInput in;
  unsigned seen = 0;
  if (!r.eat('}')) {
    while (true) {
      auto key = r.simple_string();
      if (!key || !r.eat(':')) return std::nullopt;
      bool ok = false;
      if (*key == "ignoringOnTheFly") {
        ok = first_time(seen, 1) && read_ignoring(r, in);
      } else if (*key == "playstate") {
        ok = first_time(seen, 2) && read_playstate(r, in);
      } else if (*key == "ping") {
        ok = first_time(seen, 4) && read_ping(r, in);
      } else {
        ok = r.scalar().has_value();  // ignored by the State handling
      }
      if (!ok) return std::nullopt;
      if (r.eat('}')) break;
      if (!r.eat(',')) return std::nullopt;
    }
  }
  // The State object is the line's only member.
  if (!r.eat('}') || !r.at_end()) return std::nullopt;
  return in;
}

}  // namespace hostdesk::syncplay
