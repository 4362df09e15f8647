// The one compiled copy of Asio and Asio's TLS layer (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
