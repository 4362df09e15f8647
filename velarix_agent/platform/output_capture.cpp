#include "velarix_agent/platform/output_capture.hpp"

#include <algorithm>
#include <cstring>

#include "velarix_agent/platform/text.hpp"

namespace velarix {
namespace {

bool ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

// One UTF-8 sequence at p (p[0] >= 0x80), with the rules of strict decoding (no overlong
// forms, no surrogates, nothing above U+10FFFF). Returns its length, 0 when the bytes end
// inside a sequence that is valid so far, -1 when it is invalid.
int decode_at(const unsigned char* p, std::size_t avail, char32_t& cp) {
  const unsigned char b = p[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(k) >= avail) return 0;
    const unsigned char c = p[k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

}  // namespace

void CommandOutputCapture::Reading::add(bool space, const char* bytes, std::size_t n,
                                        std::size_t max_chars) {
  if (!started) {
    if (space) return;
    started = true;
  }
  ++chars;
  trailing_spaces = space ? trailing_spaces + 1 : 0;
  if (head_chars < max_chars) {
    head.append(bytes, n);
    ++head_chars;
  }
}

// A run of ASCII bytes, which both readings see as the same characters.
void CommandOutputCapture::Reading::add_ascii(const char* p, std::size_t n, std::size_t max_chars) {
  std::size_t i = 0;
  if (!started) {
    while (i < n && ascii_space(static_cast<unsigned char>(p[i]))) ++i;
    if (i == n) return;
    started = true;
  }
  const std::size_t take = std::min(max_chars - head_chars, n - i);
  head.append(p + i, take);
  head_chars += take;
  chars += n - i;
  std::size_t k = n;
  while (k > i && ascii_space(static_cast<unsigned char>(p[k - 1]))) --k;
  trailing_spaces = k == i ? trailing_spaces + (n - i) : n - k;
}

void CommandOutputCapture::append_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  char32_t cp = 0;
  if (!pending_.empty()) {
    unsigned char seq[4];
    const std::size_t had = pending_.size();
    std::memcpy(seq, pending_.data(), had);
    const std::size_t more = std::min<std::size_t>(4 - had, n);
    std::memcpy(seq + had, p, more);
    const int r = decode_at(seq, had + more, cp);
    if (r < 0) {
      utf8_valid_ = false;
      return;
    }
    if (r == 0) {  // still inside the sequence: the whole input was part of it
      pending_.assign(reinterpret_cast<const char*>(seq), had + more);
      return;
    }
    utf8_.add(text::is_white_space(cp), reinterpret_cast<const char*>(seq),
              static_cast<std::size_t>(r), max_chars_);
    pending_.clear();
    i = static_cast<std::size_t>(r) - had;
  }
  while (i < n) {
    if (p[i] < 0x80) {
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      utf8_.add_ascii(reinterpret_cast<const char*>(p + i), j - i, max_chars_);
      i = j;
      continue;
    }
    const int r = decode_at(p + i, n - i, cp);
    if (r < 0) {
      utf8_valid_ = false;
      return;
    }
    if (r == 0) {
      pending_.assign(reinterpret_cast<const char*>(p + i), n - i);
      return;
    }
    utf8_.add(text::is_white_space(cp), reinterpret_cast<const char*>(p + i),
              static_cast<std::size_t>(r), max_chars_);
    i += static_cast<std::size_t>(r);
  }
}

void CommandOutputCapture::append(std::string_view bytes) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (utf8_valid_) {
    append_utf8(p, n);
    if (!utf8_valid_) {  // the UTF-8 reading is out for good
      utf8_ = Reading{};
      pending_.clear();
    }
  }
  // Code page 850: one character per byte; 0xFF is the no-break space.
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      cp850_.add_ascii(bytes.data() + i, j - i, max_chars_);
      i = j;
    } else {
      cp850_.add(p[i] == 0xFF, bytes.data() + i, 1, max_chars_);
      ++i;
    }
  }
}

std::string CommandOutputCapture::finish() const {
  if (bytes_ == 0) return "";
  const bool utf8 = utf8_valid_ && pending_.empty();
  const Reading& r = utf8 ? utf8_ : cp850_;
  const std::uint64_t length = r.stripped_chars();
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(length, max_chars_));
  std::string out;
  if (utf8) {
    out = keep == r.head_chars ? r.head : text::first_chars(r.head, keep);
  } else {
    out = text::cp850_to_utf8(std::string_view(r.head).substr(0, keep));
  }
  if (length > max_chars_)
    out += "\n... (truncated, " + std::to_string(length) + " total chars)";
  return out;
}

std::string command_output_text(std::string_view bytes, std::size_t max_chars) {
  CommandOutputCapture c(max_chars);
  c.append(bytes);
  return c.finish();
}

}  // namespace velarix
