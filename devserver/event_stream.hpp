#pragma once
// The console's event stream (server-sent events over a plain HTTP response that ends when
// the connection does). The number of clients is bounded, and so is each client's queue: a
// client that cannot keep up, or whose write stalls past the deadline, is dropped; its
// browser reconnects and starts again from the full list. Loop thread only.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "velarix_agent/task_group.hpp"

namespace velarix::devserver {

struct EventStreamLimits {
  std::size_t max_clients = 16;
  std::size_t max_queued_bytes = 4u << 20;
  std::chrono::seconds keepalive{15};  // a comment line, so a vanished client is noticed
  std::chrono::seconds write_deadline{10};
};

class EventStreams {
 public:
  // Each client's two loops are members of `tasks`.
  explicit EventStreams(velarix::TaskGroup& tasks, EventStreamLimits limits = {})
      : tasks_(tasks), limits_(limits) {}

  // True when no further client is taken.
  bool full();
  // Streams to a client whose request has been read: `first` (the response head and the
  // opening events) goes out first, then every event published from now on.
  void add(boost::asio::ip::tcp::socket socket, std::string first);
  void publish(const std::string& event);

  struct Client;

 private:
  void purge();

  velarix::TaskGroup& tasks_;
  EventStreamLimits limits_;
  // The clients' own tasks own them; a client is gone once both have ended.
  std::list<std::weak_ptr<Client>> clients_;
};

}  // namespace velarix::devserver
