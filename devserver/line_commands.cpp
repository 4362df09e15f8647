/*
 * Turns each line of standard input into an action on the agent it names. read_stdin awaits run
 * before it takes the next line, so chat, send and close keep their input order, while a tool run
 * is spawned into the task group and may finish after later lines. An unknown agent or command, or
 * params that do not parse, gives an error event and reading goes on.
 */
#include "devserver/line_commands.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <sstream>

#include "devserver/output.hpp"

namespace velarix::devserver {

namespace asio = boost::asio;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A tool run started by a line command: its result is printed like every reply.
asio::awaitable<void> run_tool_for_line(AgentSessions& agents, std::string which, std::string name,
                                        std::optional<json> params) {
  // The strings and params are taken by value because run returns, and its locals go, while the
  // tool may still be running.
  co_await agents.run_tool(which, name, params, 150);
}

}  // namespace

asio::awaitable<void> LineCommands::read_stdin() {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor);
  try {
    // The descriptor owns and closes what it is given, so it gets a duplicate and descriptor 0
    // stays open.
    in.assign(::dup(0));
  } catch (...) {
    co_return;  // not a pollable stream (a file, /dev/null): no line commands
  }
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', tuple_awaitable);
    if (ec) co_return;
    // n counts up to and including the newline, but buf may hold more: with "tool 1 a\nclose 1\n"
    // n is 9, and "close 1\n" stays for the next round.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    co_await run(line);
  }
}

asio::awaitable<void> LineCommands::run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, which;
  in >> cmd >> which;
  std::string rest;
  std::getline(in, rest);
  // Just one separating space goes, so "send 1  hi" sends " hi".
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  auto s = agents_.find(which);
  if (!s) {
    print_line(json{{"event", "error"}, {"error", "no such agent: " + which}});
    co_return;
  }
  if (cmd == "tool") {
    std::istringstream r(rest);
    std::string name;
    r >> name;
    std::string p;
    std::getline(r, p);
    std::optional<json> params;
    try {
      // Blank params stay unset, since parsing empty text would throw.
      if (p.find_first_not_of(' ') != std::string::npos) params = json::parse(p);
    } catch (const json::exception&) {
      print_line(json{{"event", "error"}, {"error", "params are not JSON"}});
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    tasks_.spawn(ex, run_tool_for_line(agents_, which, name, std::move(params)));
  } else if (cmd == "chat") {
    json m = json::object();
    m["type"] = "chat_message";
    m["sender_name"] = "Admin";
    m["content"] = rest;
    co_await agents_.send_chat(s, agents_.conn_number(which), m);
  } else if (cmd == "send") {
    co_await agents_.send_to(s, agents_.conn_number(which), rest);
  } else if (cmd == "close") {
    co_await s->close();
  } else {
    print_line(json{{"event", "error"}, {"error", "unknown command: " + cmd}});
  }
}

}  // namespace velarix::devserver
