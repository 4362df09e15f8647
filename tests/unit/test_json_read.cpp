/*
 * Pins down the reader of incoming messages from both sides: which texts parse and to what value,
 * which are refused and with what exception, and how deep nesting may go. Parsed values are mostly
 * checked by writing them back with json_text, so a mismatch there can come from the reader or
 * from the writer. Malformed text must give JsonSyntaxError, and nesting past MAX_JSON_NESTING
 * must give JsonTooDeep. The last test holds the textual shortcut is_single_member_object to the
 * parser's own result whenever it reports a match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"

namespace vx_unit_json_read {

using velarix::json;
using velarix::json_text;
using velarix::parse_json_message;

// Texts read as the server's language reads them, shown in the agent's own written form.
TEST(JsonRead, ValuesRoundTripAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"request_id": 123456789012345678901234567890})",
       R"({"request_id": 123456789012345678901234567890})"},
      {"-98765432109876543210", "-98765432109876543210"},
      {"18446744073709551615", "18446744073709551615"},  // the largest unsigned 64-bit
      {"18446744073709551616", "18446744073709551616"},  // one more: kept as digits
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"-0", "0"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"[1.5, 2E3, 0.1e-2]", "[1.5, 2000.0, 0.001]"},
      {" \t\r\n{ \"a\" : [ ] , \"b\":{}}\n", R"({"a": [], "b": {}})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"("\u00e9\ud83d\ude00/\b\f\n\r\t\"\\")"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", R"("\u00e9\ud83d\ude00")"},
      {"[true, false, null]", "[true, false, null]"},
  };
  for (const auto& [in, out] : cases) {
    json v;
    // ASSERT leaves the whole test at the first refused text, because v would then hold no parsed
    // value to compare.
    ASSERT_NO_THROW(v = parse_json_message(in)) << in;
    EXPECT_EQ(json_text(v), out) << in;
  }
  // NaN is unequal even to itself, so the parsed number is tested with isnan instead of an
  // equality.
  EXPECT_TRUE(std::isnan(parse_json_message("NaN").get<double>()));
  EXPECT_TRUE(parse_json_message("42").is_number_integer());
  // Ten to the fortieth power needs 41 digits and fits no 64-bit type, so big_integer_digits must
  // return them all; 12 fits and gives nullopt, which is how a caller tells the two kinds apart.
  EXPECT_EQ(velarix::big_integer_digits(parse_json_message("1" + std::string(40, '0'))),
            "1" + std::string(40, '0'));
  EXPECT_EQ(velarix::big_integer_digits(parse_json_message("12")), std::nullopt);
}

TEST(JsonRead, TextsThatAreNotJson) {
  // The strings near the end fail for different reasons: lone or wrongly paired surrogate escapes,
  // a raw line end, and bytes that are not valid UTF-8, such as a surrogate encoded directly (ed
  // a0 80) or an overlong slash (c0 af). The last three hold a complete value followed by more
  // text.
  const char* cases[] = {
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1: 2}",
      "{\"a\": 1,}",
      "01",
      "1.",
      "1e",
      "+1",
      ".5",
      "-",
      "--1",
      "nan",
      "inf",
      "-NaN",
      "Infinityx",
      "tru",
      "nul",
      "\"abc",
      "\"\\x\"",
      "\"\\u12G4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"a\nb\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
      "1 2",
      "{} x",
      "[\"a\"]]",
  };
  for (const char* text : cases)
    EXPECT_THROW(parse_json_message(text), velarix::JsonSyntaxError) << text;
}

TEST(JsonRead, NestingIsBoundedWithoutExhaustingTheStack) {
  // nested(2, '[', ']') gives "[[]]", so depth is the number of open brackets at the innermost
  // point.
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  // This pair fixes the bound as inclusive: exactly MAX_JSON_NESTING levels are accepted and one
  // more is refused.
  EXPECT_NO_THROW(parse_json_message(nested(velarix::MAX_JSON_NESTING, '[', ']')));
  EXPECT_THROW(parse_json_message(nested(velarix::MAX_JSON_NESTING + 1, '[', ']')),
               velarix::JsonTooDeep);
  // far deeper than any stack would take, and unbalanced: refused at the bound either way
  EXPECT_THROW(parse_json_message(nested(100000, '[', ']')), velarix::JsonTooDeep);
  EXPECT_THROW(parse_json_message(std::string(500000, '[')), velarix::JsonTooDeep);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"type\": ";
  EXPECT_THROW(parse_json_message(objects), velarix::JsonTooDeep);
  // the deepest accepted value is written back unchanged
  const std::string deepest = nested(velarix::MAX_JSON_NESTING, '[', ']');
  EXPECT_EQ(json_text(parse_json_message(deepest)).size(), deepest.size());
}

TEST(JsonRead, SingleMemberObjectsToldWithoutParsing) {
  struct Case {
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {R"({"type": "heartbeat_ack"})", true},
      {R"({"type":"heartbeat_ack"})", true},
      {" \t\r\n{ \"type\" \n: \"heartbeat_ack\" }\n", true},
      {R"({"type": "heartbeat_ack", "n": 1})", false},
      {R"({"type": "heartbeat_ack"}})", false},
      {R"({"type": "heartbeat_ack"} x)", false},
      {R"({"type": "heartbeat_ac"})", false},
      {R"({"type": "heartbeat_ackk"})", false},
      {R"({"typ": "heartbeat_ack"})", false},
      {R"({"type": "heartbeat\u005fack"})", false},  // the same object, left to the parser
      {R"(["type", "heartbeat_ack"])", false},
      {R"({"type": "heartbeat_ack")", false},
      {R"({"type": "heartbeat_ack)", false},
      {"", false},
      {"{\"type\": \"heartbeat_ack\"}\v", false},  // not JSON whitespace
  };
  const json ack = {{"type", "heartbeat_ack"}};
  for (const auto& c : cases) {
    // The shortcut may miss but must not claim too much: false only means that the text still has
    // to be parsed, as with the escaped underscore, while true must mean the parser yields this
    // very object.
    EXPECT_EQ(velarix::is_single_member_object(c.text, "type", "heartbeat_ack"), c.match) << c.text;
    if (c.match) EXPECT_EQ(parse_json_message(c.text), ack) << c.text;
  }
}

}  // namespace vx_unit_json_read
