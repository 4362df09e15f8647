#pragma once
// What both activation flows share: the JSON POST to an activation endpoint and how its
// reply is read, the default server URLs, and the text of a reply's machine id.
#include <filesystem>
#include <string>
#include <system_error>

#include "velarix_agent/json.hpp"

namespace velarix {
class Host;
}

namespace velarix::enrollment {

// The build-time default base URL of the activation endpoints and its WebSocket twin.
// Test programs may replace them (the agent itself never does).
std::string& default_api_url();
std::string& default_ws_url();

std::string strip_trailing_slashes(std::string url);

struct ActivationReply {
  enum Kind {
    GRANTED,  // a JSON object with a non-empty string agent_token
    REFUSED,  // an HTTP error status, or a success reply without a usable token
    FAILED,   // no usable reply: transport failure, time-out, a success body that is not JSON
  } kind = FAILED;
  int status = 0;
  std::string text;  // REFUSED: the failure detail; FAILED: the error text
  json reply;        // GRANTED: the reply object
};

// POSTs `body` as JSON (15-second limit) with TLS trusting the system store plus the
// cacert.pem in `exe_dir`. Never raises.
ActivationReply post_activation(const std::string& url, const json& body,
                                const std::filesystem::path& exe_dir);

// The failure detail of an error reply: the `detail` member of a JSON object body,
// otherwise the whole body text.
std::string failure_detail(const std::string& body);

// The reply's machine_id as the log lines show it: "?" when absent or null.
std::string machine_text(const json& reply);


// The machine's host name and OS release as the platform reports them; "" when it cannot.
std::string machine_hostname(const Host& host);
std::string machine_release(const Host& host);

}  // namespace velarix::enrollment
