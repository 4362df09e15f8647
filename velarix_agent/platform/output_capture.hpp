#pragma once
// A command's output stream kept in bounded memory while the child writes it, giving the
// same text as collecting everything first and then decoding (strict UTF-8, else code page
// 850), removing leading and trailing white space and capping to a number of characters.
//
// The encoding is only known at the end, so both readings are followed: each keeps the
// first `max_chars` characters after the leading white space, the count of characters and
// the length of the white-space run at the end. Nothing else is kept, however long the
// output or its white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velarix {

inline constexpr std::size_t COMMAND_OUTPUT_MAX_CHARS = 50000;

class CommandOutputCapture {
 public:
  explicit CommandOutputCapture(std::size_t max_chars = COMMAND_OUTPUT_MAX_CHARS)
      : max_chars_(max_chars) {}

  // The next bytes of the stream, split anywhere (a character may straddle two calls).
  void append(std::string_view bytes);

  // The text: empty for no output; otherwise decoded, stripped and, when longer than
  // max_chars, its first max_chars characters followed by
  // "\n... (truncated, " + full length in characters + " total chars)".
  std::string finish() const;

  std::uint64_t byte_count() const { return bytes_; }

 private:
  // One reading of the stream (UTF-8 or code page 850).
  struct Reading {
    bool started = false;  // a character that is not white space has been seen
    std::string head;      // from the first such character on: UTF-8, or raw cp850 bytes
    std::size_t head_chars = 0;
    std::uint64_t chars = 0;            // characters from the first such character on
    std::uint64_t trailing_spaces = 0;  // white space at the end of what was seen
    void add(bool space, const char* bytes, std::size_t n, std::size_t max_chars);
    void add_ascii(const char* p, std::size_t n, std::size_t max_chars);
    std::uint64_t stripped_chars() const { return chars - trailing_spaces; }
  };
  void append_utf8(const unsigned char* p, std::size_t n);

  std::size_t max_chars_;
  std::uint64_t bytes_ = 0;
  Reading utf8_, cp850_;
  bool utf8_valid_ = true;
  std::string pending_;  // an incomplete UTF-8 sequence at the end of the last append
};

// The whole-output reference: what CommandOutputCapture gives for these bytes.
std::string command_output_text(std::string_view bytes,
                                std::size_t max_chars = COMMAND_OUTPUT_MAX_CHARS);

}  // namespace velarix
