#pragma once
// A connection taken over from the HTTP server (WebSocket, event streams).
// Only the files that speak those protocols include this header.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kelm/httpd/http.hpp"

namespace kelm::httpd {

class Upgrade {
 public:
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the request
  boost::beast::http::request<boost::beast::http::string_body> request;

  Upgrade(boost::beast::tcp_stream s, boost::beast::flat_buffer b,
          boost::beast::http::request<boost::beast::http::string_body> r)
      : stream(std::move(s)), buffer(std::move(b)), request(std::move(r)) {}
};

}  // namespace kelm::httpd
