#pragma once
// Activation by code: a short-lived code from the server is exchanged for the agent token,
// which is written to config.json in the data directory.
#include <optional>
#include <string>

namespace velarix {

class Host;

// Blocking, on `host`; `server_url` replaces the default HTTPS base URL. Logs every failure.
// True when config.json was written (the confirmation line is then printed on standard
// output).
bool activate_with_code(const Host& host, const std::string& code,
                        const std::optional<std::string>& server_url = std::nullopt);

// The code as it is sent: surrounding white space removed, upper case.
std::string normalize_activation_code(const std::string& code);

// The `platform` member of the request for an OS name ("win32", "macos", "linux").
std::string activation_platform(const std::string& os_name);

}  // namespace velarix
