// The Syncplay byte-stream format: framing of received lines and voice
// frames, the JSON object reader and the line encoder.

#include "syncplay/server/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostdesk::syncplay {
namespace {

// Renders every frame of a stream as text, for table comparison:
// "L:<line>", "V:<n>" (voice frame of n bytes), "E" (end), "X:<kind>:<text>".
std::vector<std::string> frames_of(std::string_view stream, std::size_t chunk = 0) {
  // One decoder serves the whole stream, so a frame cut by a chunk border has to survive from one
  // feed() to the next.
  FrameDecoder d;
  std::vector<std::string> out;
  // Returns true for an error alone, which lets the feed loop stop there: an "X:" from next() is
  // the last entry and no "E" follows it.
  auto render = [&](const ReadResult& r) {
    if (auto* l = std::get_if<LineFrame>(&r)) out.push_back("L:" + l->text);
    if (auto* v = std::get_if<VoiceFrame>(&r)) out.push_back("V:" + std::to_string(v->packet.size()));
    if (std::holds_alternative<EndOfStream>(r)) out.push_back("E");
    if (auto* e = std::get_if<ReadError>(&r)) {
      out.push_back("X:" + std::to_string(static_cast<int>(e->kind)) + ":" + e->text);
    }
    return std::holds_alternative<ReadError>(r);
  };
  // A chunk of 0 feeds the stream in one piece; the lower bound of 1 keeps the step from being
  // zero.
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(stream.size(), 1) : chunk;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    d.feed(stream.substr(i, step));
    // One feed() can complete several frames or none, so next() is called until it has nothing
    // more to give.
    while (auto r = d.next()) {
      if (render(*r)) return out;
    }
  }
  // After the end of the stream, finish() yields the last line, then the end.
  while (true) {
    // An unfinished last line comes out of the first call and the end out of the second. A stream
    // cut inside a voice frame gives an error here instead, and anything but a line ends the loop.
    ReadResult r = d.finish();
    const bool line = std::holds_alternative<LineFrame>(r);
    render(r);
    if (!line) return out;
  }
}

// Writes the marker, the length as two bytes with the high one first, then the packet: 1200 is
// 0x04B0 and gives 1E 04 B0. The length is not checked, so the tests can also build frames that
// must be refused.
std::string voice(std::size_t len, char fill = 'v') {
  std::string s;
  s.push_back(static_cast<char>(0x1E));
  s.push_back(static_cast<char>(len >> 8));
  s.push_back(static_cast<char>(len & 0xFF));
  return s + std::string(len, fill);
}

// The digit is the numeric value of ReadErrorKind, so reordering that enum changes these
// expectations.
const std::string kInvalid = "X:0:";
const std::string kEof = "X:1:early eof";

struct FramingCase {
  const char* name;
  std::string stream;
  std::vector<std::string> want;
};

// The limits are tested on both sides. The row for 1201 holds just the three header bytes, which
// shows that a bad length is refused without waiting for the packet.
TEST(CodecFraming, SplitsStreamsIntoLinesAndVoiceFrames) {
  // With its LF this line is exactly 65536 bytes, so the LF counts towards the limit and one more
  // byte is too many.
  const std::string long_ok(65535, 'a');
  const std::vector<FramingCase> cases = {
      {"LF", "{\"a\":1}\n", {"L:{\"a\":1}", "E"}},
      {"CR LF", "{\"a\":1}\r\n", {"L:{\"a\":1}", "E"}},
      {"blank lines skipped", "\n  \r\n\t\n{\"a\":1}\n", {"L:{\"a\":1}", "E"}},
      {"last line without LF", "{\"a\":1}\n{\"b\":2}", {"L:{\"a\":1}", "L:{\"b\":2}", "E"}},
      {"surrounding white space trimmed", "  x \xC2\xA0\xE3\x80\x80\r\n", {"L:x", "E"}},
      {"empty stream", "", {"E"}},
      {"65536 bytes with LF", long_ok + "\n", {"L:" + long_ok, "E"}},
      {"65537 bytes with LF", long_ok + "a\n", {kInvalid + "line too long"}},
      {"65537 bytes without LF", long_ok + "aa", {kInvalid + "line too long"}},
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}\n", {kInvalid + "stream did not contain valid UTF-8"}},
      {"UTF-8 surrogate", "\xED\xA0\x80\n", {kInvalid + "stream did not contain valid UTF-8"}},
      {"overlong UTF-8", "\xC0\xAF\n", {kInvalid + "stream did not contain valid UTF-8"}},
      {"voice frame of 56", voice(56), {"V:56", "E"}},
      {"voice frame of 1200", voice(1200), {"V:1200", "E"}},
      {"voice frame between lines", "{}\n" + voice(60) + "{}\n", {"L:{}", "V:60", "L:{}", "E"}},
      {"voice frame of 55",
       voice(55),
       {kInvalid + "voice frame length 55 is outside 56..=1200 on the Syncplay connection"}},
      {"voice frame of 1201",
       std::string("\x1E\x04\xB1", 3),
       {kInvalid + "voice frame length 1201 is outside 56..=1200 on the Syncplay connection"}},
      {"end inside length", std::string("\x1E\x00", 2), {kEof}},
      {"end inside packet", voice(56).substr(0, 30), {kEof}},
      {"marker inside a line is text",
       "a\x1E"
       "b\n",
       {"L:a\x1E"
        "b",
        "E"}},
  };
  for (const auto& c : cases) {
    // Single bytes split the voice header, CR LF pairs and multi-byte UTF-8 characters at every
    // possible place.
    EXPECT_EQ(frames_of(c.stream), c.want) << c.name;
    // The same stream delivered one byte at a time gives the same frames.
    EXPECT_EQ(frames_of(c.stream, 1), c.want) << c.name << " (byte by byte)";
  }
}

TEST(CodecFraming, TooLongLineFailsBeforeItsEndArrives) {
  FrameDecoder d;
  // No LF has come yet, but the stream could still end here and leave a last line of 65536 bytes,
  // so the decoder has to wait. The next byte settles it, and an endless line is refused as soon
  // as it passes the limit.
  d.feed(std::string(65536, 'a'));
  EXPECT_FALSE(d.next().has_value());  // still a possible line
  d.feed("a");
  auto r = d.next();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<ReadError>(*r));
  EXPECT_EQ(std::get<ReadError>(*r).text, "line too long");
}

TEST(CodecJson, ObjectLinesOnly) {
  // Nesting counts the outer object as level 1; 64 levels pass, 65 do not.
  auto nested = [](int arrays) {
    // The depth is `arrays` plus one for the object, so nested(63) is the deepest text that passes
    // and nested(64) the first that fails.
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  struct Case {
    std::string line;
    bool object;
  };
  // Valid JSON is not enough: arrays, plain strings and a second object after the first are
  // refused. The last row holds 100 brackets in a string, which would pass the limit of 64 if they
  // were counted.
  const std::vector<Case> cases = {
      {"{\"a\":1}", true},
      {"[1,2]", false},
      {"not json", false},
      {"{\"a\":1", false},
      {"\"text\"", false},
      {"{\"a\":1}{\"b\":2}", false},
      {nested(63), true},
      {nested(64), false},
      {nested(5000), false},
      // brackets inside strings (escaped quotes included) do not count
      {"{\"a\":\"\\\"" + std::string(100, '[') + "\"}", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_object_line(c.line).has_value(), c.object) << c.line.substr(0, 40);
}

TEST(CodecJson, CheckJsonFrame) {
  // Flattens the three possible results into one string, so that each check below is a single
  // comparison.
  auto text = [](std::variant<nlohmann::json, EndOfStream, ReadError> r) -> std::string {
    if (auto* j = std::get_if<nlohmann::json>(&r)) return "J:" + j->dump();
    if (auto* e = std::get_if<ReadError>(&r)) return "X:" + e->text;
    return "E";
  };
  // The keys come back sorted because nlohmann::json keeps object members in key order.
  EXPECT_EQ(text(check_json_frame(LineFrame{"{\"b\":1,\"a\":2}"})), "J:{\"a\":2,\"b\":1}");
  EXPECT_EQ(text(check_json_frame(LineFrame{"[1,2]"})), "X:not a JSON object");
  EXPECT_EQ(text(check_json_frame(LineFrame{"nope"})), "X:not a JSON object");
  EXPECT_EQ(text(check_json_frame(VoiceFrame{std::string(56, 'x')})),
            "X:voice frame is not a Syncplay JSON message");
  // The end of the stream and read errors pass through unchanged, so a caller can tell them from a
  // line with bad content.
  EXPECT_EQ(text(check_json_frame(EndOfStream{})), "E");
  EXPECT_EQ(text(check_json_frame(ReadError{ReadErrorKind::unexpected_eof, "early eof"})), "X:early eof");
}

TEST(CodecEncode, CompactSortedCrLf) {
  struct Case {
    nlohmann::json value;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{{"b", 1}, {"a", "x"}}, "{\"a\":\"x\",\"b\":1}\r\n"},
      {{{"p", 0.0}, {"q", 10.5}}, "{\"p\":0.0,\"q\":10.5}\r\n"},
      {{{"n", std::numeric_limits<double>::infinity()}}, "{\"n\":null}\r\n"},
      {{{"u", "\xC3\xA9\xE2\x82\xAC"}}, "{\"u\":\"\xC3\xA9\xE2\x82\xAC\"}\r\n"},
      {{{"Z", 1}, {"a", 2}, {"_", 3}}, "{\"Z\":1,\"_\":3,\"a\":2}\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_line(c.value), c.bytes);
}

// The writer keeps the same 56 to 1200 range as the reader. For 300 bytes the length is 0x012C,
// and the three header bytes make 303 in all.
TEST(CodecVoice, WriteVoiceFrame) {
  EXPECT_FALSE(write_voice_frame(std::string(55, 'x')).has_value());
  EXPECT_FALSE(write_voice_frame(std::string(1201, 'x')).has_value());
  const auto framed = write_voice_frame(std::string(300, 'x'));
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(framed->size(), 303u);
  EXPECT_EQ(framed->substr(0, 3), std::string("\x1E\x01\x2C", 3));
  // What the writer frames, the reader takes back.
  EXPECT_EQ(frames_of(*framed), (std::vector<std::string>{"V:300", "E"}));
}

}  // namespace
}  // namespace hostdesk::syncplay
