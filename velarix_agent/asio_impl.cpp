// The one compiled copy of Asio (separate compilation). It sits in the lowest layer, whose
// event-loop helpers are the first to call it; Asio's TLS layer is net/asio_ssl_impl.cpp.
#include <boost/asio/impl/src.hpp>
