/*
 * Cuts program output into lines, fields and words. output_lines first brings line ends to one
 * form and then leaves the cutting to split_on, while split_white goes by ASCII white space and
 * has_word by letters and digits of the whole of Unicode. No state is kept between calls, and the
 * pieces are copies, so they outlive the text they came from.
 */
#include "velarix_agent/tools/support/output_lines.hpp"

#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

namespace {
bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::vector<std::string> output_lines(std::string_view text) {
  const std::string t = text::normalize_newlines(text);
  std::vector<std::string> out = split_on(t, "\n");
  // split_on gives one piece more than there are separators: "a\nb\n" gives "a", "b" and "", and
  // the last one goes, while "a\n\n" keeps one blank line. Empty text ends up with no lines at
  // all.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> split_white(std::string_view s, std::size_t max_fields) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    if (i >= s.size()) break;
    // One field is left to fill, so it takes the rest: with max_fields 2, "a b  c " gives "a" and
    // "b  c".
    if (max_fields && out.size() + 1 == max_fields) {
      std::size_t end = s.size();
      while (end > i && ascii_space(s[end - 1])) --end;
      out.emplace_back(s.substr(i, end - i));
      break;
    }
    std::size_t j = i;
    while (j < s.size() && !ascii_space(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    // `sep` must not be empty, because the search moves on by its length.
    const auto j = s.find(sep, i);
    if (j == std::string_view::npos) break;
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
  out.emplace_back(s.substr(i));
  return out;
}

std::string utf8_drop_invalid(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // A byte that starts no valid sequence is dropped; continuation bytes never start one,
    // so a broken sequence goes as a whole.
    const std::size_t len = text::utf8_length(bytes, i);
    if (len) out.append(bytes.substr(i, len));
    i += len ? len : 1;
  }
  return out;
}

bool has_word(std::string_view text, std::string_view word) {
  const std::string lower = text::to_lower(text);
  bool found = false;
  std::string current;
  auto end_word = [&] {
    if (current == word) found = true;
    current.clear();
  };
  text::for_each_code_point(lower, [&](char32_t cp) {
    if (text::is_alnum(cp))
      text::append_utf8(current, cp);
    else
      end_word();
  });
  // Text that ends in a letter or digit has nothing after its last word to close it, so that word
  // is compared here.
  end_word();
  return found;
}

}  // namespace velarix::tools
