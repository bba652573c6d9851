/*
 * Writes one State line by appending fixed key text and field values to a single string.
 * encode_state_line checks the name first: one that is not valid UTF-8 sends the whole line
 * through via_json, which builds a JSON tree for encode_line. Both paths must give the same keys
 * under the same conditions, so a key added to one belongs in the other too, and here at its
 * sorted place.
 */
#include "syncplay/server/state_line.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/json_escape.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

namespace {

void put_double(std::string& out, double v) {
  // The same shortest round-trip form (and "null" for NaN and infinities)
  // as the JSON serializer.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // to_chars writes no terminating zero and returns the end of the text, which bounds the append.
  // A whole number keeps its fraction: 0.0 gives "0.0".
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Digits come lowest first, so they fill the buffer from its end: 120 stores '0', '2', '1'
// backwards and reads "120". The do loop makes 0 print one digit, and the largest value needs ten
// of the 16 bytes.
void put_unsigned(std::string& out, std::uint32_t v) {
  char buf[16];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

// The generic path, for a name that is not valid UTF-8 (the serializer
// replaces bad bytes; there is no reason to copy that rule here).
std::string via_json(const StateLineFields& f) {
  nlohmann::json ping = {{"latencyCalculation", f.latency_calculation}, {"serverRtt", f.server_rtt}};
  if (f.client_latency_calculation) ping["clientLatencyCalculation"] = *f.client_latency_calculation;
  nlohmann::json state = {
      {"ping", std::move(ping)},
      {"playstate",
       {{"doSeek", f.do_seek},
        {"paused", f.paused},
        {"position", f.position},
        {"setBy", f.set_by && *f.set_by ? nlohmann::json(**f.set_by) : nlohmann::json(nullptr)}}},
  };
  if (f.client_ignoring != 0 || f.server_ignoring != 0) {
    nlohmann::json ignoring = nlohmann::json::object();
    if (f.client_ignoring != 0) ignoring["client"] = f.client_ignoring;
    if (f.server_ignoring != 0) ignoring["server"] = f.server_ignoring;
    state["ignoringOnTheFly"] = std::move(ignoring);
  }
  return encode_line(nlohmann::json{{"State", std::move(state)}});
}

}  // namespace

std::string encode_state_line(const StateLineFields& f) {
  // A null pointer and an empty optional both mean no name; an empty string is still a name and is
  // written as "".
  const bool named = f.set_by && *f.set_by;
  if (named && !valid_utf8(**f.set_by)) return via_json(f);
  std::string out;
  out.reserve(224 + (named ? (*f.set_by)->size() : 0));
  // Keys in ascending byte order, as the JSON objects hold them.
  out += "{\"State\":{";
  if (f.client_ignoring != 0 || f.server_ignoring != 0) {
    out += "\"ignoringOnTheFly\":{";
    if (f.client_ignoring != 0) {
      out += "\"client\":";
      put_unsigned(out, f.client_ignoring);
      if (f.server_ignoring != 0) out += ',';
    }
    if (f.server_ignoring != 0) {
      out += "\"server\":";
      put_unsigned(out, f.server_ignoring);
    }
    // The comma needs no condition, as "ping" follows in every line.
    out += "},";
  }
  out += "\"ping\":{";
  if (f.client_latency_calculation) {
    out += "\"clientLatencyCalculation\":";
    put_double(out, *f.client_latency_calculation);
    out += ',';
  }
  out += "\"latencyCalculation\":";
  put_double(out, f.latency_calculation);
  out += ",\"serverRtt\":";
  put_double(out, f.server_rtt);
  out += "},\"playstate\":{\"doSeek\":";
  out += f.do_seek ? "true" : "false";
  out += ",\"paused\":";
  out += f.paused ? "true" : "false";
  out += ",\"position\":";
  put_double(out, f.position);
  out += ",\"setBy\":";
  if (named)
    platform::json::append_quoted(out, **f.set_by);
  else
    out += "null";
  out += "}}}\r\n";
  return out;
}

}  // namespace hostdesk::syncplay
