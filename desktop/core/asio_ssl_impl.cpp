// Asio's TLS implementation, compiled once for the desktop core.
#include <boost/asio/ssl/impl/src.hpp>
