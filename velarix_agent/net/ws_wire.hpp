#pragma once
// The WebSocket wire format as a client speaks it: the frame headers a server sends, the
// masked frames a client sends, close frames, and the opening handshake's request and the
// check of the server's answer. No I/O here (the connection is net/ws_client.cpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velarix::net::ws_wire {

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

inline bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Close status codes the client sends or tells apart. `no_status` is what a close frame
// without a status stands for; it is never sent.
inline constexpr std::uint16_t CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint16_t CLOSE_BAD_PAYLOAD = 1007;
inline constexpr std::uint16_t CLOSE_TOO_BIG = 1009;
inline constexpr std::uint16_t CLOSE_NO_STATUS = 1005;

struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::uint64_t length = 0;  // of the payload
  std::size_t size = 0;      // of the header itself (2 to 10 bytes: a server does not mask)
};

enum class HeaderRead { complete, need_more, invalid };

// Reads the header of a frame a server sent from the start of `data`. Invalid: reserved bits
// set (no extension was agreed), a reserved opcode, a masked frame, a control frame that is
// fragmented or longer than 125 bytes, or a length not in its shortest form or with its top
// bit set.
HeaderRead read_header(std::string_view data, FrameHeader& out);

// Appends one final frame carrying `payload`, masked with `mask` as a client must.
void append_frame(std::string& out, Opcode op, std::string_view payload, std::uint32_t mask);

// The payload of a close frame with `code` and no reason.
std::string close_payload(std::uint16_t code);

// The status of a received close frame's payload: CLOSE_NO_STATUS for an empty one, nullopt
// when it is malformed (one byte, a code that may not be sent, a reason that is not UTF-8).
std::optional<std::uint16_t> read_close(std::string_view payload);

// The Sec-WebSocket-Key for 16 random bytes, and the Sec-WebSocket-Accept a server must
// answer it with.
std::string handshake_key(const unsigned char (&nonce)[16]);
std::string expected_accept(std::string_view key);

// The opening request: GET `target` with the upgrade headers.
std::string upgrade_request(std::string_view host_header, std::string_view target,
                            std::string_view key);

// The server's answer to the upgrade. `size` is the length of its header (what follows it in
// the same read is already the first frame); `problem` is empty when the answer is a valid
// 101 for `key`.
struct UpgradeAnswer {
  int status = 0;
  std::size_t size = 0;
  std::string problem;
};

// nullopt while the answer's header has not ended within `data`.
std::optional<UpgradeAnswer> read_upgrade_answer(std::string_view data, std::string_view key);

}  // namespace velarix::net::ws_wire
