#pragma once
// The core's WebSocket client: ws and wss (with the HTTP client's TLS
// context and host check) on net_runtime. One read and one write may be in
// flight at once (the two halves of the stream); pings are answered by the
// stream and shown to a hook; a message above 16 MiB ends the stream as a
// read error. Beast stays inside ws.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

inline constexpr std::size_t kWsMessageMax = std::size_t(16) << 20;

struct WsMessage {
  enum Kind { Text, Binary, Close } kind = Binary;
  std::string data;
  // For Close: 1005 and an empty reason when the frame had no payload.
  std::uint16_t code = 0;
  std::string reason;
};

enum class WsControl { Ping, Pong, Close };

struct WsConnectOptions {
  // Sent after the handshake's own fields, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> subprotocol;
  std::chrono::milliseconds limit{15000};
};

class WsStream {
 public:
  virtual ~WsStream() = default;

  // The next message. A failure or the end of the stream is an error.
  virtual Task<Result<WsMessage>> read() = 0;
  // One whole message within the limit; at the limit the connection is
  // dropped (a stuck peer must not hold the writer).
  virtual Task<Result<void>> write(bool binary, std::string data, std::chrono::milliseconds limit) = 0;
  // A close frame, with a code (and reason) or with no payload, waiting at
  // most the limit for the peer's answer.
  virtual Task<Result<void>> close(std::optional<std::uint16_t> code, std::string reason,
                                   std::chrono::milliseconds limit) = 0;
  // Sees every ping, pong and close as it is read (on the reader's strand).
  virtual void on_control(std::function<void(WsControl, std::string_view)> hook) = 0;
  // Drops the connection; pending operations fail.
  virtual void abort() = 0;
};

// Opens a ws:// or wss:// URL and completes the handshake within the
// limit. A plain HTTP answer fails with that answer's `Status` error; a
// header value with a control byte fails before anything is sent.
Task<Result<std::shared_ptr<WsStream>>> ws_connect(Url url, WsConnectOptions options);

}  // namespace varlith::core
