/*
 * Checks JSON handling in three stages: parsing text under strict rules, writing values back as
 * compact or pretty text, and reading typed fields from a parsed document. The parse cases run
 * from one table through a parameterised test, while the other tests build or parse a single
 * document and compare exact output. Reader tests start from a parsed object and follow it into a
 * nested section, where error texts must carry the path. Since whole messages are compared, any
 * change of wording in the parser or reader shows up here.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json_reader.h"

namespace {

namespace json = hostdesk::platform::json;
using json::Json;
using json::OrderedJson;

// Depth 2 gives "[[]]"; the innermost array is empty, so the depth equals the number of opening
// brackets.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ParseCase {
  std::string name;
  std::string text;
  bool reject_duplicates;
  std::string error;  // empty: must parse
};

class JsonParse : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, AcceptsOnlyStrictDocuments) {
  const ParseCase& c = GetParam();
  auto r = json::parse(c.text, {.reject_duplicate_keys = c.reject_duplicates});
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    // The streamed text is evaluated only when the assertion fails, that is when a document was
    // wrongly accepted, so *r then holds a value to print.
    ASSERT_FALSE(r) << json::dump(*r);
    // A substring is enough, so a case need not spell out the position or other details around the
    // reason.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// The last argument turns each case's name into the test's name, so names must be unique and use
// only letters, digits and underscores. Depths 64 and 65 pin both sides of the nesting limit. The
// rejected duplicate sits inside an inner object, which shows that the check is not limited to the
// top level.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParse,
    testing::Values(ParseCase{"white_space_around", " \n{\"a\":1}\t ", false, ""},
                    ParseCase{"text_after_document", "{\"a\":1} x", false, "syntax error"},
                    ParseCase{"two_documents", "{} {}", false, "syntax error"},
                    ParseCase{"comment", "{\"a\":1 /* no */}", false, "syntax error"},
                    ParseCase{"trailing_comma", "[1,2,]", false, "syntax error"},
                    ParseCase{"invalid_utf8", "\"\xff\"", false, "syntax error"},
                    ParseCase{"lone_surrogate", "\"\\ud800\"", false, "surrogate"},
                    ParseCase{"depth_64", nested_arrays(64), false, ""},
                    ParseCase{"depth_65", nested_arrays(65), false, "recursion limit exceeded"},
                    ParseCase{"duplicate_allowed", "{\"a\":1,\"a\":2}", false, ""},
                    ParseCase{"duplicate_rejected", "{\"b\":{\"a\":1,\"a\":2}}", true, "duplicate field `a`"},
                    ParseCase{"empty", "", false, "syntax error"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonParse, DuplicateKeyKeepsTheLastOccurrenceAndNumbersKeepTheirKind) {
  // The last number is 2^64 - 1, which does not fit a signed 64-bit integer and must therefore be
  // kept as unsigned.
  auto doc = json::parse(R"({"port":1,"port":8999,"f":8999.0,"neg":-3,"big":18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["port"], 8999);
  EXPECT_TRUE((*doc)["f"].is_number_float());
  EXPECT_TRUE((*doc)["neg"].is_number_integer());
  EXPECT_TRUE((*doc)["big"].is_number_unsigned());
}

TEST(JsonWrite, FloatsNullsAndKeyOrders) {
  OrderedJson o;
  o["zeta"] = 0.0;
  o["alpha"] = 1.5;
  // JSON has no notation for NaN or infinity; both are written as null instead of failing the
  // write.
  o["nan"] = std::nan("");
  o["inf"] = std::numeric_limits<double>::infinity();
  o["int"] = 3;
  o["whole"] = -3.0;
  // The byte 0xff is not valid UTF-8. It is written as the replacement character, EF BF BD, while
  // the control byte 0x01 becomes an escape.
  o["text"] = "a\"b\n\x01\xff";
  EXPECT_EQ(json::dump(o),
            R"({"zeta":0.0,"alpha":1.5,"nan":null,"inf":null,"int":3,"whole":-3.0,"text":"a\"b\n\u0001)"
            "\xEF\xBF\xBD\"}");
  // Reading the text into the plain Json type sorts the keys, so alpha now leads although zeta was
  // inserted first. Whole floats keep their ".0" through the round trip.
  const Json sorted = Json::parse(json::dump(o));
  EXPECT_EQ(json::dump(sorted), R"({"alpha":1.5,"inf":null,"int":3,"nan":null,"text":"a\"b\n\u0001)"
                                "\xEF\xBF\xBD"
                                R"(","whole":-3.0,"zeta":0.0})");
  EXPECT_EQ(json::dump(Json(0.1 + 0.2)), "0.30000000000000004");  // shortest round trip
}

TEST(JsonWrite, PrettyLayout) {
  OrderedJson o;
  o["serverId"] = "s";
  o["devices"] = OrderedJson::array();
  // The braces of key and value pairs become an object, while {1, 2} becomes an array, as the
  // expected layout shows.
  o["nested"] = {{"list", {1, 2}}, {"empty", OrderedJson::object()}};
  // Two spaces per level, empty arrays and objects on one line, and no line break at the end.
  EXPECT_EQ(json::dump_pretty(o),
            "{\n"
            "  \"serverId\": \"s\",\n"
            "  \"devices\": [],\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "  }\n"
            "}");
}

TEST(JsonReader, ExactTypesAndWidthsWithPreciseTexts) {
  auto doc = json::parse(R"({
    "port": 8999, "neg": -1, "big": 70000, "float": 8999.0, "text": "8999",
    "flag": true, "nothing": null, "list": ["a", "b"], "mixed": ["a", 1],
    "section": {"inner": "x"}, "u64": 18446744073709551615, "i64": -9223372036854775808, "f": 2
  })");
  ASSERT_TRUE(doc);
  auto r = json::Reader::of(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_u16("port").value(), 8999);
  // A number of the right kind but outside the range is an "invalid value"; a different kind is an
  // "invalid type". So -1 and 70000 (above 65535) get the first, and 8999.0 the second even though
  // it is whole.
  EXPECT_EQ(r->get_u16("neg").error(), "invalid value: integer `-1`, expected u16 at `neg`");
  EXPECT_EQ(r->get_u16("big").error(), "invalid value: integer `70000`, expected u16 at `big`");
  EXPECT_EQ(r->get_u16("float").error(), "invalid type: floating point `8999.0`, expected u16 at `float`");
  EXPECT_EQ(r->get_u16("text").error(), "invalid type: string \"8999\", expected u16 at `text`");
  EXPECT_EQ(r->get_u16("missing").error(), "missing field `missing`");
  // The default stands in only for an absent key. A key that is present with null is still an
  // error, as the next line shows.
  EXPECT_EQ(r->get_u16("missing", 8999).value(), 8999);
  EXPECT_EQ(r->get_u16("nothing", 1).error(), "invalid type: null, expected u16 at `nothing`");
  EXPECT_EQ(r->get_bool("flag").value(), true);
  EXPECT_EQ(r->get_bool("port").error(), "invalid type: integer `8999`, expected a boolean at `port`");
  EXPECT_EQ(r->get_string("nothing").error(), "invalid type: null, expected a string at `nothing`");
  // For an optional string, null and absent mean the same; an optional object, further down,
  // accepts only absence.
  EXPECT_EQ(r->get_opt_string("nothing").value(), std::nullopt);
  EXPECT_EQ(r->get_opt_string("absent").value(), std::nullopt);
  EXPECT_EQ(r->get_opt_string("text").value(), "8999");
  EXPECT_EQ(r->get_string_list("list").value(), (std::vector<std::string>{"a", "b"}));
  // The location names the list, not the position of the bad element.
  EXPECT_EQ(r->get_string_list("mixed").error(), "invalid type: integer `1`, expected a string at `mixed`");
  EXPECT_EQ(r->get_u64("u64").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->get_i64("i64").value(), std::numeric_limits<std::int64_t>::min());
  // The full number is reported, not one wrapped to 32 bits.
  EXPECT_EQ(r->get_i32("u64").error(),
            "invalid value: integer `18446744073709551615`, expected i32 at `u64`");
  // Integers are accepted where a float is asked for, though not the reverse.
  EXPECT_DOUBLE_EQ(r->get_f64("f").value(), 2.0);
  EXPECT_EQ(r->get_f64("text").error(), "invalid type: string \"8999\", expected f64 at `text`");

  auto section = r->get_object("section");
  ASSERT_TRUE(section);
  EXPECT_EQ(section->get_u16("inner").error(), "invalid type: string \"x\", expected u16 at `section.inner`");
  // The lookup stays inside the section: the port at the top level is not found from here.
  EXPECT_EQ(section->get_u16("port").error(), "missing field `port` at `section`");
  EXPECT_EQ(r->get_object("list").error(), "invalid type: sequence, expected a map at `list`");
  EXPECT_FALSE(r->get_opt_object("absent").value().has_value());
  EXPECT_EQ(r->get_opt_object("nothing").error(), "invalid type: null, expected a map at `nothing`");
  EXPECT_EQ(json::Reader::of(Json::array()).error(), "invalid type: sequence, expected a map");
  // Value-level conversions carry no location, for callers that wrap the text.
  EXPECT_EQ(json::as_string(Json(nullptr)).error(), "invalid type: null, expected a string");
}

}  // namespace
