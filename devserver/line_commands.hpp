#pragma once
// velarix-devserver's standard input: one command per line, the control API's actions for
// a terminal or a test that drives the server through a pipe.
//   tool N NAME [PARAMS]   execute_tool (PARAMS as JSON); the result is printed like every
//                          message (it does not block the next line)
//   chat N TEXT            chat_message from "Admin"
//   send N TEXT            TEXT sent to the agent as it is
//   close N                normal closing handshake
// N is a connection number or "latest".
#include <boost/asio/awaitable.hpp>
#include <string>

#include "devserver/agent_sessions.hpp"
#include "velarix_agent/task_group.hpp"

namespace velarix::devserver {

class LineCommands {
 public:
  // Tool runs are members of `tasks`.
  LineCommands(AgentSessions& agents, TaskGroup& tasks) : agents_(agents), tasks_(tasks) {}

  // Reads standard input until it ends; nothing when it is not a stream that can be polled.
  boost::asio::awaitable<void> read_stdin();
  boost::asio::awaitable<void> run(const std::string& line);

 private:
  AgentSessions& agents_;
  TaskGroup& tasks_;
};

}  // namespace velarix::devserver
