/*
 * Checks that encode_state_line writes exactly the bytes that reference() gets from building the
 * same State object with nlohmann::json and passing it to encode_line. Since the strings are
 * compared whole, key order, number text, escapes and left-out keys all have to match. The test
 * walks 8 names, 13 numbers and 4 flag sets, 416 lines in total, each from a fresh
 * StateLineFields.
 */
#include "syncplay/server/state_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {
namespace {

using nlohmann::json;

// The line as the generic JSON encoder writes it: the fast writer must give
// the same bytes.
std::string reference(const StateLineFields& f) {
  json ping = {{"latencyCalculation", f.latency_calculation}, {"serverRtt", f.server_rtt}};
  if (f.client_latency_calculation) ping["clientLatencyCalculation"] = *f.client_latency_calculation;
  // setBy becomes null both when the pointer is null and when it points to an empty optional; an
  // empty string stays "".
  json state = {{"ping", ping},
                {"playstate",
                 {{"doSeek", f.do_seek},
                  {"paused", f.paused},
                  {"position", f.position},
                  {"setBy", f.set_by && *f.set_by ? json(**f.set_by) : json(nullptr)}}}};
  // With both counters zero the whole ignoringOnTheFly key is absent, not an empty object; a
  // single non-zero counter writes only its own key.
  if (f.client_ignoring != 0 || f.server_ignoring != 0) {
    json ignoring = json::object();
    if (f.client_ignoring != 0) ignoring["client"] = f.client_ignoring;
    if (f.server_ignoring != 0) ignoring["server"] = f.server_ignoring;
    state["ignoringOnTheFly"] = ignoring;
  }
  return encode_line(json{{"State", state}});
}

// Every ASCII byte (each control character has its own escape) between
// plain runs, so a run copied short or long shows too.
std::string every_ascii_byte() {
  std::string s;
  // Starts at zero, so the string holds a NUL byte and its length, 384, must come from size().
  for (int c = 0; c < 0x80; ++c) {
    s += static_cast<char>(c);
    s += "ab";
  }
  return s;
}

TEST(StateLine, SameBytesAsTheJsonEncoder) {
  const std::optional<std::string> none;
  const std::vector<std::optional<std::string>> names = {
      none,
      std::string(""),
      std::string("alice"),
      std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f"),
      std::string("J\xc3\xa9r\xc3\xb4me \xf0\x9f\x8e\xac"),
      std::string("bad \xff\xfe utf8"),  // replaced, like the generic encoder does
      every_ascii_byte(),
      std::string("\"\\"),
  };
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity or NaN; the generic encoder writes null for them.
  const std::vector<double> numbers = {0.0,     -0.0, 1.0,         0.1,    1765850000.123456,
                                       -3.5e-7, 1e21, 1e300,       5e-324, 123456789012345678.0,
                                       inf,     -inf, std::nan("")};
  struct Flags {
    std::uint32_t client, server;
    bool echo, do_seek, paused;
  };
  const std::vector<Flags> flags = {{0, 0, false, false, true},
                                    {1, 0, true, true, false},
                                    {0, 7, false, false, false},
                                    {4294967295u, 1, true, true, true}};
  for (const auto& name : names) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      for (const auto& fl : flags) {
        StateLineFields f;
        f.client_ignoring = fl.client;
        f.server_ignoring = fl.server;
        // The offsets rotate the list through all four number fields: at i = 12 latency is NaN,
        // serverRtt 0.0, position -0.0 and the client value 1.0.
        if (fl.echo) f.client_latency_calculation = numbers[(i + 3) % numbers.size()];
        f.latency_calculation = numbers[i];
        f.server_rtt = numbers[(i + 1) % numbers.size()];
        f.position = numbers[(i + 2) % numbers.size()];
        f.do_seek = fl.do_seek;
        f.paused = fl.paused;
        f.set_by = &name;
        EXPECT_EQ(encode_state_line(f), reference(f)) << i << " " << name.value_or("<none>");
      }
    }
  }
}

}  // namespace
}  // namespace hostdesk::syncplay
