/*
 * Logs a chat message at info level, cutting the content with first_chars before log_safe
 * processes it.
 */
#include "velarix_agent/notification.hpp"

#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {

void ChatWindow::show_message(const std::string& sender_name, const std::string& content) {
  log::info("Chat from {}: {}", log_safe(sender_name), log_safe(text::first_chars(content, 100)));
}

}  // namespace velarix
