// What a server sends on the control channel, read as the client reads it: the upgrade
// answer, then frame after frame (headers, close payloads); and the client's own frames read
// back. Input: the bytes from the server.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "velarix_agent/net/ws_wire.hpp"

namespace wire = velarix::net::ws_wire;

namespace {

const std::string KEY = "dGhlIHNhbXBsZSBub25jZQ==";

// A header read from `data` reads the same from every longer input, and a shorter one than
// it needs is never complete.
void check_header(std::string_view data) {
  wire::FrameHeader h;
  const auto r = wire::read_header(data, h);
  if (r != wire::HeaderRead::complete) return;
  if (h.size != 2 && h.size != 4 && h.size != 10) std::abort();
  if (h.size > data.size()) std::abort();
  if (wire::is_control(h.opcode) && (h.length > 125 || !h.fin)) std::abort();
  for (std::size_t cut = 0; cut < h.size; ++cut) {
    wire::FrameHeader shorter;
    if (wire::read_header(data.substr(0, cut), shorter) == wire::HeaderRead::complete) std::abort();
  }
  std::string longer(data.substr(0, h.size));
  longer += "tail";
  wire::FrameHeader again;
  if (wire::read_header(longer, again) != wire::HeaderRead::complete || again.length != h.length ||
      again.size != h.size || again.opcode != h.opcode || again.fin != h.fin)
    std::abort();
}

// The client's frame for `payload`, unmasked, reads back as a server's frame would.
void check_own_frame(std::string_view payload, std::uint32_t mask) {
  std::string f;
  wire::append_frame(f, wire::Opcode::binary, payload, mask);
  const std::size_t ext = payload.size() < 126 ? 0 : payload.size() < 65536 ? 2 : 8;
  std::string plain = f.substr(0, 2 + ext);
  plain[1] = static_cast<char>(plain[1] & 0x7F);
  const std::string key = f.substr(2 + ext, 4);
  std::string body = f.substr(2 + ext + 4);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
  if (body != payload) std::abort();
  wire::FrameHeader h;
  if (wire::read_header(plain + body, h) != wire::HeaderRead::complete) std::abort();
  if (h.length != payload.size() || h.size != plain.size() || !h.fin) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const auto a = wire::read_upgrade_answer(in, KEY)) {
    if (a->size > in.size() || a->size < 4) std::abort();
    in.remove_prefix(a->size);
  }
  std::uint32_t mask = 0;
  std::memcpy(&mask, data, std::min<std::size_t>(size, 4));
  check_own_frame(in.substr(0, 70000), mask);
  // Frames one after another, as the reader takes them.
  for (int frames = 0; frames < 1000 && !in.empty(); ++frames) {
    check_header(in);
    wire::FrameHeader h;
    if (wire::read_header(in, h) != wire::HeaderRead::complete) break;
    in.remove_prefix(h.size);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(h.length, in.size()));
    const std::string_view payload = in.substr(0, take);
    if (h.opcode == wire::Opcode::close) {
      const auto code = wire::read_close(payload);
      if (code && (*code < 1000 || *code == 1006 || *code == 1015)) std::abort();
      if (code && payload.empty() != (*code == wire::CLOSE_NO_STATUS)) std::abort();
    }
    in.remove_prefix(take);
  }
  return 0;
}
