#pragma once
// Blocking HTTPS client (JSON POST, plain-text GET) with one time limit over the whole
// exchange. Certificates and host names are always verified (tls.hpp).
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velarix_agent/net/tls.hpp"

namespace velarix::net {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Transport failure: name resolution, refused or dropped connection, TLS, time-out.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Sends one request and returns the response for any status. Runs on a private
// io_context in the calling thread (call from a worker thread, or where blocking is
// intended). Throws HttpTransportError, also for a reply body over 1 MiB.
HttpResponse https_request(const std::string& method, const std::string& url,
                           const std::string& body, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout, std::shared_ptr<TlsContext> tls);

}  // namespace velarix::net
