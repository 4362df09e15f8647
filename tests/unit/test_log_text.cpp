#include <gtest/gtest.h>

#include <string>

#include "velarix_agent/log_text.hpp"

namespace vx_unit_log_text {

using velarix::log_safe;

TEST(LogText, ControlsAreEscapedEverythingElseIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text: 42 [ok]", "plain text: 42 [ok]"},
      {"two\nlines", "two\\nlines"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"a\tb", "a\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"del\x7f", "del\\x7f"},
      // C1 controls, U+009B being the one-byte CSI of terminals, and U+0085 (NEL)
      {"csi\xc2\x9b" "2J", "csi\\x9b2J"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\x80\\x85\\x9f"},
      // U+00A0 is the first character after the C1 block and is a letter-like one
      {"\xc2\xa0", "\xc2\xa0"},
      // bytes that are not UTF-8: each escaped, the valid text around them kept
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"\xc3(", "\\xc3("},
      {"\xe2\x82", "\\xe2\\x82"},               // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},      // an encoded surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},               // an overlong form
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      // a backslash stays as it is
      {"C:\\Users\\a\\n", "C:\\Users\\a\\n"},
      // letters beyond ASCII are untouched
      {"caf\xc3\xa9 \xd0\x9c\xd0\xb8\xd1\x80 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xd0\x9c\xd0\xb8\xd1\x80 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // U+2028 is not a C0/C1 control
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log_safe(in), want) << in;
}

TEST(LogText, AForgedLineStaysOnOneLine) {
  const std::string forged =
      "hello\n2026-12-15 12:00:00,000 [ERROR] velarix-agent: Agent token not configured";
  const std::string out = log_safe(forged);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out, "hello\\n2026-12-15 12:00:00,000 [ERROR] velarix-agent: Agent token not configured");
}

}  // namespace vx_unit_log_text
