#pragma once
// What the HTTP client shares with the WebSocket client: its TLS context
// and its words for an I/O error. For the core's .cpp files only.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace varlith::core {

// The client's TLS context (system roots, peer checked).
boost::asio::ssl::context& http_tls_context();
// An I/O error in the client's words ("operation timed out", ...).
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace varlith::core
