#pragma once
// Small text rules the tools share when they read a program's output line by line.
#include <string>
#include <string_view>
#include <vector>

namespace velarix::tools {

// The lines of a text: split at "\n" ("\r\n" and a lone "\r" count as "\n"); a final line
// end does not start another line.
std::vector<std::string> output_lines(std::string_view text);

// Split at runs of ASCII white space, leading and trailing white space ignored; with
// `max_fields` > 0 the last field keeps the rest of the text (its inner white space too).
std::vector<std::string> split_white(std::string_view text, std::size_t max_fields = 0);

// Every piece between occurrences of `sep` (empty pieces included).
std::vector<std::string> split_on(std::string_view text, std::string_view sep);

// UTF-8 with every byte that does not decode dropped.
std::string utf8_drop_invalid(std::string_view bytes);

// Whether `word` (lower case) stands in `text` as a whole word: a maximal run of letters
// and digits (text::is_alnum) that lower-cases to it.
bool has_word(std::string_view text, std::string_view word);

}  // namespace velarix::tools
