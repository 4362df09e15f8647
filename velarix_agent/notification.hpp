#pragma once
// Chat messages from administrators: written to the log, nothing is displayed.
#include <string>

namespace velarix {

class ChatWindow {
 public:
  ChatWindow() = default;
  template <typename Loop>
  void set_event_loop(Loop&) {}
  void show_message(const std::string& sender_name, const std::string& content);
};

}  // namespace velarix
