#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "velarix_agent/json_text.hpp"

namespace vx_unit_json_text {

using velarix::json;
using velarix::json_text;

TEST(JsonText, TrickyValuesMatchThePythonWriter) {
  struct Case {
    json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::parse(R"({"a": {"b": [1, 2, {"c": null}]}, "d": true})"),
       R"({"a": {"b": [1, 2, {"c": null}]}, "d": true})"},
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"e", json::array()}, {"o", json::object()}}, R"({"e": [], "o": {}})"},
      {json("h\xc3\xa9llo \xe2\x82\xac"), R"("h\u00e9llo \u20ac")"},
      {json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {json("q\"b\\s/"), R"("q\"b\\s/")"},
      {json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
      {json(std::string("\x00\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001f\u007f")"},
      {json("bad \xff\xfe end"), R"("bad \ufffd\ufffd end")"},
      {json("trunc \xe2\x82"), R"("trunc \ufffd")"},
      {json("cut \xe2\x82x\xf0\x9f\"y"), R"("cut \ufffdx\ufffd\"y")"},  // cut by plain bytes
      {json("\xed\xa0\x80x"), R"("\ufffd\ufffd\ufffdx")"},              // an encoded surrogate
      {json(0.1), "0.1"},
      {json(1.0), "1.0"},
      {json(100.0), "100.0"},
      {json(12.34), "12.34"},
      {json(1e-05), "1e-05"},
      {json(0.0001), "0.0001"},
      {json(1e16), "1e+16"},
      {json(1.5e16), "1.5e+16"},
      {json(1e15), "1000000000000000.0"},
      {json(123456789012345.0), "123456789012345.0"},
      {json(-0.0), "-0.0"},
      {json(0.0), "0.0"},
      {json(2.5e-300), "2.5e-300"},
      {json(1e100), "1e+100"},
      {json(-3.75), "-3.75"},
      {json(9007199254740993LL), "9007199254740993"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json(-9223372036854775807LL - 1), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text) << c.text;
}

// Every double is written with the fewest significant digits that read back as it: the
// figures rounded to a few decimals (the agent's own) and their neighbours one step away,
// whole numbers, and values from random bits. The digit count is the one of to_chars's
// shortest form.
TEST(JsonText, FloatsAreTheShortestTextThatReadsBack) {
  auto significant_digits = [](std::string_view text) {
    const auto e = text.find_first_of("eE");
    std::string digits;
    for (char c : text.substr(0, e))
      if (c >= '0' && c <= '9') digits += c;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::size_t{1};
    digits = digits.substr(first);
    return digits.find_last_not_of('0') + 1;
  };
  auto check = [&](double v) {
    const std::string text = velarix::format_float(v);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    char buf[64];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    EXPECT_EQ(significant_digits(text), significant_digits(std::string_view(buf, end - buf)))
        << text << " " << std::string_view(buf, end - buf);
  };
  std::mt19937_64 random(12345);
  for (int k = 0; k <= 8; ++k) {
    const double scale = std::pow(10.0, k);
    for (int i = 0; i < 2000; ++i) {
      const double v = double(random() % 100000000000ull) / scale;
      for (double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) check(x);
    }
  }
  for (double v : {1e14, 999999999999999.0, 1e15 - 0.5, 123456.789012, 0.1 + 0.2, 5e-324, 1e-7,
                   4.35, 2.675, 1.005, 100.0 / 3})
    check(v);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) check(v);
  }
}

TEST(JsonText, IndentedConfigForm) {
  json v = json::object();
  v["server_url"] = "wss://x";
  v["agent_token"] = "t\xc3\xa9";
  EXPECT_EQ(velarix::json_text_indented(v, 2),
            "{\n  \"server_url\": \"wss://x\",\n  \"agent_token\": \"t\\u00e9\"\n}");
  json nested = json::parse(R"({"a": [1, {"b": 2}], "c": {}, "d": []})");
  EXPECT_EQ(
      velarix::json_text_indented(nested, 2),
      "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

// Incoming messages may nest as deep as 1 MiB of brackets allows; the writer must not
// recurse per level (a recursive one overflows the stack here).
TEST(JsonText, DeepNestingIsWrittenWithoutRecursion) {
  constexpr std::size_t depth = 200000;
  for (const bool objects : {false, true}) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\": " : "[";
    text += "1";
    text.append(depth, objects ? '}' : ']');
    const json value = json::parse(text);
    EXPECT_EQ(json_text(value), text);
    // Indent 0: line ends only, so the size stays linear in the depth. (json's == recurses,
    // so the values are compared through their text.)
    EXPECT_EQ(json_text(json::parse(velarix::json_text_indented(value, 0))), text);
  }
}

}  // namespace vx_unit_json_text
