#include <gtest/gtest.h>

#include "velarix_agent/platform/text.hpp"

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
