// The one compiled copy of Asio's TLS layer (separate compilation; Asio itself is
// velarix_agent/asio_impl.cpp).
#include <boost/asio/ssl/impl/src.hpp>
