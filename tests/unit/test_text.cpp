#include <gtest/gtest.h>

#include "velarix_agent/platform/text.hpp"

namespace vx_unit_text {

using namespace velarix;

TEST(Text, CodePage850DecodesEveryByte) {
  EXPECT_EQ(text::cp850_to_utf8("caf\x82"), "caf\xc3\xa9");          // é
  EXPECT_EQ(text::cp850_to_utf8("\x81\x9c\xd5\xff"), "\xc3\xbc\xc2\xa3\xc4\xb1\xc2\xa0");  // ü £ ı nbsp
  EXPECT_EQ(text::cp850_to_utf8("\xc9\xcd\xbb"), "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97");  // ╔═╗
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(text::code_point_count(text::cp850_to_utf8(all)), 256u);
}

TEST(Text, StripLowerAndLineEnds) {
  EXPECT_EQ(text::strip(" \t\r\n x y \n\xc2\xa0"), "x y");
  EXPECT_EQ(text::strip("\xe3\x80\x80z"), "z");  // ideographic space
  EXPECT_EQ(text::strip(""), "");
  EXPECT_EQ(text::to_lower("CHROME Canary.EXE"), "chrome canary.exe");
  EXPECT_EQ(text::to_lower("\xc3\x84PFEL \xd0\x9f"), "\xc3\xa4pfel \xd0\xbf");  // ÄPFEL П
  EXPECT_EQ(text::normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

TEST(Text, TrimAsciiRemovesOnlyAsciiWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\v\f\r\n1000\n", "1000"},
      {"AMD EPYC  ", "AMD EPYC"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break spaces are text here
      {" \n\t", ""},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(text::trim_ascii(in), out) << in;
}

// Python's str.lower() and str.isalnum(), which the server's filters and names follow.
TEST(Text, LowerCaseFollowsPythonsFullMapping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xe2\x84\xaa" "ELVIN", "kelvin"},                      // KELVIN SIGN
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                 // İ: "i" and combining dot
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final ς
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                // ΣΑ: Σ first is σ
      {"\xce\xa3", "\xcf\x83"},                                // a lone Σ is σ
      {"\xce\x91\xce\xa3'", "\xce\xb1\xcf\x82'"},              // ΑΣ': apostrophe is ignorable
      {"\xce\x91\xce\xa3'\xce\x92", "\xce\xb1\xcf\x83'\xce\xb2"},  // ΑΣ'Β: not final
      {"\xe1\xba\x9e", "\xc3\x9f"},                            // ẞ -> ß
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                // DESERET CAPITAL LONG I
      {"\xe2\x85\xa0", "\xe2\x85\xb0"},                        // ROMAN NUMERAL ONE
      {"\xef\xbc\xa1\xef\xbc\xa2", "\xef\xbd\x81\xef\xbd\x82"},  // fullwidth ＡＢ
      {"ABC\xff", "abc\xef\xbf\xbd"},                          // invalid byte replaced
      {"\xe6\xbc\xa2\xe5\xad\x97 123", "\xe6\xbc\xa2\xe5\xad\x97 123"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(text::to_lower(in), out) << in;
}

TEST(Text, LetterOrDigitOfAnyScript) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},    {U'Z', true},    {U'0', true},    {U'_', false},   {U'-', false},
      {U'.', false},   {U' ', false},   {0xE9, true},    {0xD7, false},   {0xB2, true},
      {0xBD, true},    {0x3A3, true},   {0x5D0, true},   {0x661, true},   {0x4E00, true},
      {0x4E03, true},  {0x3000, false}, {0x2122, false}, {0x1F600, false}, {0x2167, true},
      {0x300, false},  {0xFFFD, false}, {0x10400, true}, {0x1D7CE, true},
  };
  for (auto [c, expected] : cases) EXPECT_EQ(text::is_alnum(c), expected) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace vx_unit_text
