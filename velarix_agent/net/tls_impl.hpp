#pragma once
// net/ only: the asio::ssl side of TlsContext and the per-connection verification set-up.
#include <boost/asio/ssl.hpp>
#include <string>

#include "velarix_agent/net/tls.hpp"

namespace velarix::net {

class TlsContext {
 public:
  TlsContext() : ctx(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context ctx;
};

// SNI for host names, and verification of the peer's name or address.
void prepare_tls_stream(SSL* ssl, const std::string& host);

// The reason a handshake failed, with the certificate verification result when known.
std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace velarix::net
