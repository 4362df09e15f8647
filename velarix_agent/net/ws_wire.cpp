/*
 * Translates between WebSocket bytes and values, keeping no state between calls: the caller holds
 * the buffer and calls again with more data on need_more or nullopt. For the handshake, one key
 * goes through handshake_key into upgrade_request, and the same key must reach
 * read_upgrade_answer, which checks the server's proof against expected_accept. After that,
 * read_header tells where each incoming payload starts and how long it is, and append_frame builds
 * the outgoing frames.
 */
#include "velarix_agent/net/ws_wire.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "velarix_agent/platform/text.hpp"

namespace velarix::net::ws_wire {

namespace {

// The size is exact with padding: 16 bytes give 24 characters, 20 give 28. EVP_EncodeBlock also
// writes a terminating NUL, which lands on the string's own terminator.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// True when the comma-separated list `value` holds `token` (in any case).
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second the trimmed
  // "Upgrade". Without a comma, substr takes the whole rest.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equal_ignoring_case(text::trim_ascii(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// `out` may be partly written when the result is not complete, so use it only then. Bad flags or
// opcodes are reported from the first two bytes, without waiting for the extended length.
HeaderRead read_header(std::string_view data, FrameHeader& out) {
  if (data.size() < 2) return HeaderRead::need_more;
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) return HeaderRead::invalid;
  const unsigned op = b0 & 0x0F;
  if ((op > 2 && op < 8) || op > 10) return HeaderRead::invalid;
  out.fin = (b0 & 0x80) != 0;
  out.opcode = static_cast<Opcode>(op);
  const unsigned len7 = b1 & 0x7F;
  if (is_control(out.opcode) && (!out.fin || len7 > 125)) return HeaderRead::invalid;
  std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (data.size() < 2 + extra) return HeaderRead::need_more;
  std::uint64_t len = len7;
  if (extra) {
    len = 0;
    // Big-endian: after a 126 marker, bytes 01 00 give 1, then 256, and the header size is 4.
    for (std::size_t i = 0; i < extra; ++i)
      len = len << 8 | static_cast<unsigned char>(data[2 + i]);
    if (extra == 2 && len < 126) return HeaderRead::invalid;
    if (extra == 8 && (len < 65536 || (len >> 63) != 0)) return HeaderRead::invalid;
  }
  out.length = len;
  out.size = 2 + extra;
  return HeaderRead::complete;
}

// `payload` must not point into `out`, because the resize may move its storage. A 200-byte payload
// adds 2 + 2 + 4 + 200 = 208 bytes.
void append_frame(std::string& out, Opcode op, std::string_view payload, std::uint32_t mask) {
  const std::size_t n = payload.size();
  const std::size_t extra = n < 126 ? 0 : n < 65536 ? 2 : 8;
  const std::size_t start = out.size();
  out.resize(start + 2 + extra + 4 + n);
  auto* p = reinterpret_cast<unsigned char*>(out.data()) + start;
  *p++ = static_cast<unsigned char>(0x80 | static_cast<unsigned>(op));
  *p++ = static_cast<unsigned char>(0x80 | (extra == 0 ? n : extra == 2 ? 126 : 127));
  for (std::size_t i = extra; i > 0; --i) *p++ = static_cast<unsigned char>(n >> (8 * (i - 1)));
  unsigned char key[4];
  // The key bytes are the mask as it lies in memory, so XOR by whole words and by single bytes
  // agree on any byte order.
  std::memcpy(key, &mask, 4);
  std::memcpy(p, key, 4);
  p += 4;
  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t i = 0;
  // Four bytes at a time, then the tail.
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, in + i, 4);
    w ^= mask;
    std::memcpy(p + i, &w, 4);
  }
  // `i` is a multiple of four here, so the key continues in step: in a 6-byte payload, bytes 4 and
  // 5 use key[0] and key[1].
  for (; i < n; ++i) p[i] = in[i] ^ key[i % 4];
}

std::string close_payload(std::uint16_t code) {
  // High byte first: 1000 becomes 03 E8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::optional<std::uint16_t> read_close(std::string_view payload) {
  if (payload.empty()) return CLOSE_NO_STATUS;
  if (payload.size() == 1) return std::nullopt;
  // The unsigned casts stop a byte such as E8 from being sign-extended and overwriting the high
  // byte.
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  // Codes that may not travel in a close frame, and the unassigned range below 3000.
  const bool sendable = code >= 1000 && code != 1004 && code != 1005 && code != 1006 &&
                        code != 1015 && (code < 1016 || code > 2999);
  if (!sendable || !text::is_valid_utf8(payload.substr(2))) return std::nullopt;
  return code;
}

std::string handshake_key(const unsigned char (&nonce)[16]) { return base64(nonce, 16); }

// Hashes the key's base64 text as sent, not the 16 bytes behind it.
std::string expected_accept(std::string_view key) {
  std::string text(key);
  // The fixed GUID that RFC 6455 has both sides append to the key.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// `target` and `host_header` are inserted as they are, so they must already be encoded and free of
// line breaks.
std::string upgrade_request(std::string_view host_header, std::string_view target,
                            std::string_view key) {
  std::string r;
  r.reserve(160 + host_header.size() + target.size());
  r += "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: ";
  r += host_header;
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

// An empty `problem` alone does not mean success: a refusal such as 403 returns with only status
// and size set, so check for 101 too.
std::optional<UpgradeAnswer> read_upgrade_answer(std::string_view data, std::string_view key) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  UpgradeAnswer a;
  a.size = end + 4;
  // Keeping the last line's CRLF means each find below succeeds, and the loop ends when `head` is
  // empty.
  std::string_view head = data.substr(0, end + 2);  // each line ends with CRLF
  const auto first_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_end);
  head.remove_prefix(first_end + 2);
  // "HTTP/1.1 101 Switching Protocols"
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[8] != ' ') {
    a.problem = "the answer is not HTTP";
    return a;
  }
  for (std::size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') {
      a.problem = "the answer has no status";
      return a;
    }
    // For 101 the value grows 1, 10, 101.
    a.status = a.status * 10 + (status_line[i] - '0');
  }
  if (a.status != 101) return a;
  bool upgrade = false, connection = false, accept = false;
  const std::string want = expected_accept(key);
  while (!head.empty()) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim_ascii(line.substr(0, colon));
    const std::string_view value = text::trim_ascii(line.substr(colon + 1));
    // Upgrade and Connection may be spread over several lines, so one match is enough. The accept
    // value is compared exactly, since case matters in base64.
    if (equal_ignoring_case(name, "upgrade"))
      upgrade = upgrade || has_token(value, "websocket");
    else if (equal_ignoring_case(name, "connection"))
      connection = connection || has_token(value, "upgrade");
    else if (equal_ignoring_case(name, "sec-websocket-accept"))
      accept = value == want;
  }
  if (!upgrade)
    a.problem = "no Upgrade: websocket";
  else if (!connection)
    a.problem = "no Connection: upgrade";
  else if (!accept)
    a.problem = "wrong or missing Sec-WebSocket-Accept";
  return a;
}

}  // namespace velarix::net::ws_wire
