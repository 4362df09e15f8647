#pragma once
// A complete HTTP/1.1 reply that closes the connection (the control port and the HTTPS
// routes answer one request per connection).
#include <boost/beast/http.hpp>
#include <string>

namespace velarix::devserver {

inline boost::beast::http::response<boost::beast::http::string_body> http_reply(
    int status, const std::string& body, const std::string& type = "application/json") {
  namespace http = boost::beast::http;
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, type);
  res.body() = body;
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace velarix::devserver
