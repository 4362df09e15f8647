// The bounded capture of a command's output must give exactly what collecting the whole
// output and then decoding, trimming and capping gives (run_command's rule).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/run_command.hpp"

namespace vx_unit_output_capture {

using namespace velarix;

namespace {

// The full-collection algorithm, written plainly.
std::string reference(const std::string& bytes) {
  // Decoding comes before capping because the cap counts characters of the trimmed text, not
  // bytes. This collects everything first, so it serves as the yardstick for the streaming
  // capture.
  return tools::cap_output(tools::decode_command_output(bytes));
}

std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The capture fed in pieces of `step` bytes (1 splits every multibyte character).
std::string captured(const std::string& bytes, std::size_t step) {
  // substr shortens the last piece to what is left, so the length need not be a multiple of step.
  // Empty input makes no append call at all and goes straight to finish(). A step of 0 would loop
  // forever.
  CommandOutputCapture c;
  for (std::size_t i = 0; i < bytes.size(); i += step)
    c.append(std::string_view(bytes).substr(i, step));
  return c.finish();
}

// These take 2, 3, 2, 3 and 4 bytes in UTF-8, so small pieces cut them at different places.
const std::string NBSP = "\xc2\xa0", IDEO_SPACE = "\xe3\x80\x80", E_ACUTE = "\xc3\xa9",
                  EURO = "\xe2\x82\xac", EMOJI = "\xf0\x9f\x98\x80";
// Every character strip() removes besides the ASCII ones.
const std::string UNICODE_SPACES =
    "\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x85\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
    "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80\x1c\x1f";

}  // namespace

TEST(CommandOutputCapture, MatchesTheFullCollectionAlgorithm) {
  // bytes is a std::string because some cases hold NUL bytes, which would end a C string early.
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string a50k = std::string(50000, 'a');
  // The lengths sit on both sides of the 50000 character cap. In the first late-invalid case each
  // "café " is 6 bytes, so the bad byte comes after 180000 valid ones, long after the cap is
  // passed, and the capture must still agree with decoding the whole output.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"blank only", " \r\n\t "},
      {"plain with trailing newlines", "hello\nworld\n\n"},
      {"CRLF line ends", "one\r\ntwo\r\n"},
      {"exactly 50000", a50k},
      {"exactly 50000 after trimming", "  \n" + a50k + "\r\n\r\n"},
      {"50001", a50k + "b"},
      {"60000", std::string(60000, 'x')},
      {"long leading white space", std::string(200000, ' ') + "text" + std::string(3, '\n')},
      {"long trailing white space", "text" + rep("\r\n", 150000)},
      {"long white space inside, past the cap", "a" + std::string(80000, ' ') + "b"},
      {"Unicode white space around", UNICODE_SPACES + "x" + NBSP + "y" + UNICODE_SPACES},
      {"Unicode spaces only", rep(IDEO_SPACE, 100000)},
      {"multibyte text past the cap", rep(E_ACUTE + EURO + EMOJI, 20000)},
      {"multibyte exactly 50000", rep(EURO, 50000)},
      {"multibyte 50001", rep(EURO, 50000) + "z"},
      {"invalid UTF-8 late", rep("caf" + E_ACUTE + " ", 30000) + "\xe9"},
      {"invalid UTF-8 late, cp850 no-break space (0xFF) around",
       "\xff\xff" + std::string(70000, 'q') + "\x82\xff \xff"},
      {"truncated sequence at the end", "abc" + std::string("\xe2\x82")},
      {"overlong form", "x\xc0\xafy"},
      {"surrogate", "x\xed\xa0\x80y"},
      {"above U+10FFFF", "x\xf4\x90\x80\x80"},
      {"replacement character is valid", "\xef\xbf\xbd ok"},
      {"NUL bytes", std::string("a\0b\0", 4)},
      {"cp850 with leading white space", std::string(60000, ' ') + "\x81" + std::string(50001, 'k')},
  };
  for (const auto& c : cases) {
    const std::string want = reference(c.bytes);
    // Pieces of 1, 2, 3 and 7 bytes end inside characters and CRLF pairs; one of 65536 can run
    // past the cap in a single append.
    for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7),
                             std::size_t(4096), std::size_t(65536)})
      EXPECT_EQ(captured(c.bytes, step), want) << c.name << ", pieces of " << step;
  }
}

TEST(CommandOutputCapture, RandomOutputsInRandomPieces) {
  // Mixed ASCII, white space, valid and broken sequences, around the cap (a small cap
  // keeps the reference fast).
  const std::vector<std::string> atoms = {"a", "Z", " ", "\n", "\r\n", "\t", NBSP, IDEO_SPACE,
                                          E_ACUTE, EURO, EMOJI, "\xff", "\xe2\x82", "\x80"};
  // A fixed seed, with plain remainders instead of library distributions, gives the same rounds on
  // every run and platform.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 60);
    const bool valid_only = round % 2 == 0;
    for (int i = 0; i < n; ++i) {
      // The first 11 atoms are valid UTF-8 and the last three are not. Odd rounds draw from all
      // 14, and broken atoms may still join into a valid character: "\xe2\x82" followed by "\x80"
      // is one.
      const auto& a = atoms[rng() % (valid_only ? 11 : atoms.size())];
      bytes += a;
    }
    const std::size_t cap = 1 + rng() % 30;
    std::string want;
    {
      // The capping rule is spelled out here for the small cap. With cap 3, "abcde" becomes "abc",
      // a line end and a note of 5 total characters: the total is that of the whole trimmed text.
      const std::string t = tools::decode_command_output(bytes);
      const std::size_t len = text::code_point_count(t);
      want = len <= cap ? t
                        : text::first_chars(t, cap) + "\n... (truncated, " + std::to_string(len) +
                              " total chars)";
    }
    CommandOutputCapture c(cap);
    std::size_t i = 0;
    while (i < bytes.size()) {
      const std::size_t step = 1 + rng() % 5;
      c.append(std::string_view(bytes).substr(i, step));
      i += step;
    }
    EXPECT_EQ(c.finish(), want) << "round " << round;
  }
}

TEST(CommandOutputCapture, MemoryStaysBoundedWhateverTheLength) {
  // 64 MiB of output in pieces: the capture keeps only its heads.
  CommandOutputCapture c;
  // 32768 pairs make 65536 bytes, and 1024 such chunks make 64 MiB.
  const std::string chunk = rep("y\n", 32768);
  for (int i = 0; i < 1024; ++i) c.append(chunk);
  EXPECT_EQ(c.byte_count(), 64ull << 20);
  const std::string t = c.finish();
  // 25000 pairs are the 50000 characters kept. The total is one below the 67108864 bytes fed
  // because the final line end is trimmed.
  EXPECT_EQ(t, rep("y\n", 25000) + "\n... (truncated, 67108863 total chars)");
}

}  // namespace vx_unit_output_capture
