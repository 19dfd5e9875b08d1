#include "ttyd/server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "ttyd/pty.hpp"

namespace kelm::ttyd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A slow client holds back the terminal's output after this many chunks
// instead of growing the queue without end.
constexpr std::size_t kQueueDepth = 32;
constexpr std::size_t kPtyChunk = 16 * 1024;
// As large as the agent's proxy lets through, so that a paste it forwards fits.
constexpr std::size_t kMaxClientMessage = 16 << 20;
constexpr auto kHangupGrace = 2s;
constexpr auto kShutdownWait = 5s;
constexpr unsigned short kDefaultColumns = 80;
constexpr unsigned short kDefaultRows = 24;

constexpr std::string_view kPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>ttyd</title></head>\n"
    "<body><p>Terminal server: connect a terminal client to /ws with the subprotocol tty.</p></body></html>\n";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    fmt::print(stderr, "ttyd: {}\n", x.what());
  }
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding as forms write it: %XX escapes and '+' for a space. A broken
// escape is kept as it stands.
std::string query_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The values of every "arg" parameter of the target's query, in order.
std::vector<std::string> url_args(std::string_view target) {
  std::vector<std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (query_unescape(key) == "arg") out.push_back(query_unescape(value));
  }
  return out;
}

// A request from a page of another site carries that site in Origin; a client
// that is no page sends none.
bool origin_allowed(const Request& req) {
  std::string_view origin = req[http::field::origin];
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = req[http::field::host];
  return !host.empty() && to_lower(authority) == to_lower(host);
}

bool offers_subprotocol(std::string_view header, std::string_view wanted) {
  while (!header.empty()) {
    auto comma = header.find(',');
    if (trim(header.substr(0, comma)) == wanted) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Compares without an early exit, so that the time taken does not tell how
// much of a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

bool presents_credential(const Request& req, std::string_view credential) {
  std::string_view auth = trim(req[http::field::authorization]);
  if (auth.size() < 6 || to_lower(auth.substr(0, 6)) != "basic ") return false;
  auto decoded = base64_decode(trim(auth.substr(6)));
  return decoded && constant_time_equal(*decoded, credential);
}

// A terminal size from a client's JSON; nullopt when the key is missing or no
// usable number.
std::optional<unsigned short> dimension(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!(v >= 1)) return std::nullopt;
  return v > 65535 ? static_cast<unsigned short>(65535) : static_cast<unsigned short>(v);
}

class Terminal;

// What the listener, the child reaper and the terminals share. One io_context
// thread runs everything, so none of it needs a lock.
struct State {
  State(asio::io_context& io, const ServerConfig& config) : io(io), config(config), acceptor(io) {}
  asio::io_context& io;
  const ServerConfig config;
  tcp::acceptor acceptor;
  bool stopping = false;
  std::size_t connections = 0;  // HTTP connections and terminals open now
  std::size_t max_connections = kelm::connection_cap();
  std::set<Terminal*> terminals;
  std::map<pid_t, Terminal*> children;  // not yet reaped
};

struct Outgoing {
  bool close = false;  // the terminal ended: close the socket after what came before
  std::string data;
};
using OutChannel = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

// One WebSocket and the command running in its pseudo-terminal. It lives as
// long as one of its coroutines holds it, and until its child is reaped.
class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  Terminal(std::shared_ptr<State> state, beast::tcp_stream stream, std::vector<std::string> args)
      : state_(std::move(state)),
        ws_(std::move(stream)),
        args_(std::move(args)),
        out_(state_->io, kQueueDepth),
        resume_(state_->io),
        ping_timer_(state_->io),
        exit_event_(state_->io) {
    state_->terminals.insert(this);
  }

  ~Terminal() {
    state_->terminals.erase(this);
    if (pid_ > 0 && !exited_) state_->children.erase(pid_);
  }

  asio::awaitable<void> run(Request req) {
    auto self = shared_from_this();
    bool tty = offers_subprotocol(req[http::field::sec_websocket_protocol], "tty");
    // Liveness is the -P pings' job; the layer's own pings would come on top.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 30s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([tty](websocket::response_type& res) {
      if (tty) res.set(http::field::sec_websocket_protocol, "tty");
    }));
    ws_.read_message_max(kMaxClientMessage);
    auto [ec] = co_await ws_.async_accept(req, nothrow);
    if (ec) co_return;
    if (!co_await open()) co_return;

    // Title and preferences go first, ahead of any output.
    out_.try_send(boost::system::error_code{}, Outgoing{false, "1" + state_->config.title});
    out_.try_send(boost::system::error_code{}, Outgoing{false, "2{}"});
    asio::co_spawn(state_->io, pump_pty(self), report);
    asio::co_spawn(state_->io, write_client(self), report);
    if (state_->config.ping_interval > 0) asio::co_spawn(state_->io, ping_client(self), report);
    co_await read_client();
    finish();
  }

  // The reaper saw the child end.
  void child_exited() {
    exited_ = true;
    exit_event_.cancel();
    resume_.cancel();
    boost::system::error_code ignored;  // closed already when the socket went first
    if (pty_) pty_->cancel(ignored);
  }

  // Server shutdown: end the command the way a closed socket does.
  void stop() {
    if (pid_ > 0) {
      hangup();
    } else {
      beast::get_lowest_layer(ws_).close();
    }
  }

  // Server shutdown, when stop() was not enough in time.
  void abort() {
    if (pid_ > 0 && !exited_) ::kill(-pid_, SIGKILL);
    beast::get_lowest_layer(ws_).close();
    finish();
  }

 private:
  // Reads the client's first message and starts the command; false when the
  // socket was closed instead.
  asio::awaitable<bool> open() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
    if (ec) co_return false;
    auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!hello.is_object()) {
      co_await close_with(websocket::close_code::policy_error, "bad handshake");
      co_return false;
    }
    std::string token;
    if (auto it = hello.find("AuthToken"); it != hello.end() && it->is_string()) token = it->get<std::string>();
    const std::string& credential = state_->config.credential;
    if (!credential.empty() && !constant_time_equal(token, credential)) {
      co_await close_with(websocket::close_code::policy_error, "authentication failed");
      co_return false;
    }
    if (state_->stopping) {
      co_await close_with(websocket::close_code::going_away, "shutting down");
      co_return false;
    }

    std::vector<std::string> argv = state_->config.command;
    argv.insert(argv.end(), args_.begin(), args_.end());
    auto child = start_in_pty(argv, dimension(hello, "columns").value_or(kDefaultColumns),
                              dimension(hello, "rows").value_or(kDefaultRows));
    if (!child) {
      fmt::print(stderr, "ttyd: {}\n", child.error().message());
      co_await close_with(websocket::close_code::internal_error, "cannot start the command");
      co_return false;
    }
    pty_.emplace(state_->io, child->master);
    pty_->non_blocking(true);
    pid_ = child->pid;
    state_->children[pid_] = this;
    co_return true;
  }

  asio::awaitable<void> close_with(websocket::close_code code, std::string_view why) {
    websocket::close_reason reason(code, why);
    co_await ws_.async_close(reason, nothrow);
  }

  asio::awaitable<void> read_client() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
      if (ec || finished_) co_return;
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (message.empty()) continue;
      std::string_view data = std::string_view(message).substr(1);
      switch (message[0]) {
        case '0':
          if (state_->config.writable && pty_ && !exited_) {
            co_await asio::async_write(*pty_, asio::buffer(data), nothrow);
          }
          break;
        case '1': {
          auto size = nlohmann::json::parse(data, nullptr, false);
          if (!size.is_object() || !pty_) break;
          auto columns = dimension(size, "columns");
          auto rows = dimension(size, "rows");
          if (columns && rows) (void)resize_pty(pty_->native_handle(), *columns, *rows);
          break;
        }
        case '2':
          paused_ = true;
          break;
        case '3':
          paused_ = false;
          resume_.cancel();
          break;
        default:
          break;
      }
    }
  }

  // Terminal output to the queue; ends with a close item once every slave side
  // is shut or the child has ended and what it left is read.
  asio::awaitable<void> pump_pty(std::shared_ptr<Terminal>) {
    std::array<char, kPtyChunk> buffer;

    for (;;) {
      if (finished_) co_return;
      if (exited_) {
        // Output the child wrote just before it ended is still in the terminal.
        for (;;) {
          ssize_t n = ::read(pty_->native_handle(), buffer.data(), buffer.size());
          if (n <= 0) break;
          auto [ec] = co_await queue_output(buffer.data(), static_cast<std::size_t>(n));
          if (ec || finished_) co_return;
        }
        break;
      }
      if (paused_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(nothrow);
        continue;
      }
      auto [ec] = co_await pty_->async_wait(asio::posix::descriptor_base::wait_read, nothrow);
      if (finished_) co_return;
      if (ec == asio::error::operation_aborted || paused_) continue;
      if (ec) break;
      ssize_t n = ::read(pty_->native_handle(), buffer.data(), buffer.size());
      if (n > 0) {
        auto [sec] = co_await queue_output(buffer.data(), static_cast<std::size_t>(n));
        if (sec) co_return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;  // EIO: the last slave descriptor is closed
    }
    Outgoing end{true, {}};
    co_await out_.async_send({}, std::move(end), nothrow);
  }

  // Waits for room in the queue; fails once the terminal is finished.
  // Payloads go to async_send as named values: g++ 12 copies a temporary
  // argument inside co_await bit by bit, leaving a string that points into
  // the old frame.
  asio::awaitable<std::tuple<boost::system::error_code>> queue_output(const char* data, std::size_t n) {
    Outgoing item{false, "0" + std::string(data, n)};
    co_return co_await out_.async_send({}, std::move(item), nothrow);
  }

  asio::awaitable<void> write_client(std::shared_ptr<Terminal>) {
    for (;;) {
      auto received = co_await out_.async_receive(nothrow);
      if (std::get<0>(received)) co_return;
      Outgoing item = std::move(std::get<1>(received));
      if (item.close) {
        // The client's answer to the close ends read_client, which finishes.
        co_await ws_.async_close(websocket::close_code::normal, nothrow);
        co_return;
      }
      ws_.binary(true);
      auto [wec, n] = co_await ws_.async_write(asio::buffer(item.data), nothrow);
      if (wec) {
        beast::get_lowest_layer(ws_).close();
        finish();
        co_return;
      }
    }
  }

  asio::awaitable<void> ping_client(std::shared_ptr<Terminal>) {
    while (!finished_) {
      ping_timer_.expires_after(std::chrono::seconds(state_->config.ping_interval));
      auto [ec] = co_await ping_timer_.async_wait(nothrow);
      if (ec || finished_) co_return;
      websocket::ping_data payload;
      auto [pec] = co_await ws_.async_ping(payload, nothrow);
      if (pec) co_return;
    }
  }

  // Hangs the command up, kills what is left of its group after the grace,
  // and keeps this terminal alive until the child is reaped.
  asio::awaitable<void> end_child(std::shared_ptr<Terminal>) {
    ::kill(-pid_, SIGHUP);
    if (!exited_) {
      exit_event_.expires_after(kHangupGrace);
      co_await exit_event_.async_wait(nothrow);
    }
    if (::kill(-pid_, 0) == 0) ::kill(-pid_, SIGKILL);
    while (!exited_) {
      exit_event_.expires_at(asio::steady_timer::time_point::max());
      co_await exit_event_.async_wait(nothrow);
    }
  }

  void hangup() {
    if (pid_ <= 0 || hung_up_) return;
    hung_up_ = true;
    asio::co_spawn(state_->io, end_child(shared_from_this()), report);
  }

  // The socket side is over: stop every coroutine and end the command.
  void finish() {
    if (finished_) return;
    finished_ = true;
    hangup();
    out_.cancel();
    out_.close();
    ping_timer_.cancel();
    resume_.cancel();
    if (pty_) {
      boost::system::error_code ignored;
      pty_->close(ignored);  // also the kernel's hangup of the terminal's session
    }
  }

  std::shared_ptr<State> state_;
  websocket::stream<beast::tcp_stream> ws_;
  std::vector<std::string> args_;
  OutChannel out_;
  asio::steady_timer resume_;
  asio::steady_timer ping_timer_;
  asio::steady_timer exit_event_;  // cancelled when the child is reaped
  std::optional<asio::posix::stream_descriptor> pty_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool hung_up_ = false;
  bool finished_ = false;
  bool paused_ = false;
};

Response make_response(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

Response answer(const State& state, const Request& req) {
  std::string_view path = path_of(req.target());
  if (path != "/" && path != "/token") {
    return make_response(req, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
  }
  if (req.method() != http::verb::get) {
    return make_response(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n");
  }
  if (path == "/") return make_response(req, http::status::ok, "text/html; charset=utf-8", std::string(kPage));

  const std::string& credential = state.config.credential;
  if (!credential.empty() && !presents_credential(req, credential)) {
    Response res = make_response(req, http::status::unauthorized, "text/plain; charset=utf-8", "unauthorized\n");
    res.set(http::field::www_authenticate, "Basic realm=\"ttyd\"");
    return res;
  }
  Response res = make_response(req, http::status::ok, "application/json", nlohmann::json{{"token", credential}}.dump());
  res.set(http::field::cache_control, "no-store");
  return res;
}

asio::awaitable<void> http_session(std::shared_ptr<State> state, tcp::socket socket) {
  struct Counted {
    State& s;
    explicit Counted(State& st) : s(st) { ++s.connections; }
    ~Counted() { --s.connections; }
  } counted(*state);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(30s);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (ec) break;
    Request req = parser.release();

    if (websocket::is_upgrade(req) && path_of(req.target()) == "/ws") {
      if (state->config.check_origin && !origin_allowed(req)) {
        Response res = make_response(req, http::status::forbidden, "text/plain; charset=utf-8", "origin not allowed\n");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, nothrow);
        break;
      }
      // The WebSocket stream keeps its own time-outs.
      stream.expires_never();
      auto args = state->config.url_args ? url_args(req.target()) : std::vector<std::string>{};
      auto terminal = std::make_shared<Terminal>(state, std::move(stream), std::move(args));
      co_await terminal->run(std::move(req));
      co_return;
    }

    Response res = answer(*state, req);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  asio::steady_timer backoff(state->io);
  for (;;) {
    auto accepted = co_await state->acceptor.async_accept(nothrow);
    if (state->stopping || !state->acceptor.is_open()) co_return;
    if (std::get<0>(accepted)) {
      // Out of descriptors and the like: give the closing connections a moment.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(nothrow);
      continue;
    }
    tcp::socket& socket = std::get<1>(accepted);
    boost::system::error_code ignored;
    if (state->connections >= state->max_connections) {
      // Closed at once, keeping descriptors for the terminals already open.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      continue;
    }
    // The first screen goes out at once, not after the peer's delayed
    // acknowledgement of the upgrade answer.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(state->io, http_session(state, std::move(socket)), report);
  }
}

asio::awaitable<void> reap_children(std::shared_ptr<State> state, asio::signal_set& sigchld) {
  for (;;) {
    auto [ec, sig] = co_await sigchld.async_wait(nothrow);
    if (ec) co_return;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = state->children.find(pid);
      if (it == state->children.end()) continue;
      Terminal* terminal = it->second;
      state->children.erase(it);
      terminal->child_exited();
    }
  }
}

asio::awaitable<void> wait_terminals(State& state, std::chrono::steady_clock::duration within) {
  asio::steady_timer tick(state.io);
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!state.terminals.empty() && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(50ms);
    co_await tick.async_wait(nothrow);
  }
}

asio::awaitable<void> stop_on_signal(std::shared_ptr<State> state, asio::signal_set& stops) {
  auto [ec, sig] = co_await stops.async_wait(nothrow);
  if (ec) co_return;
  state->stopping = true;
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  for (Terminal* t : std::set<Terminal*>(state->terminals)) t->stop();
  co_await wait_terminals(*state, kShutdownWait);
  for (Terminal* t : std::set<Terminal*>(state->terminals)) t->abort();
  co_await wait_terminals(*state, 1s);
  // Whatever still runs is not left behind.
  for (const auto& child : state->children) {
    ::kill(-child.first, SIGKILL);
    ::waitpid(child.first, nullptr, 0);
  }
  state->children.clear();
  state->io.stop();
}

}  // namespace

Result<void> serve(const ServerConfig& config) {
  asio::io_context io(1);
  // Installed before any child exists, so that no exit goes unseen.
  asio::signal_set sigchld(io, SIGCHLD);
  asio::signal_set stops(io, SIGTERM, SIGINT);
  auto state = std::make_shared<State>(io, config);

  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.address, ec);
  if (ec) return fail(fmt::format("bad address {}", quote(config.address)));
  tcp::endpoint endpoint(address, config.port);
  auto where = fmt::format("{}:{}", config.address, config.port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("cannot listen on {}: {}", where, ec.message()));
  unsigned short port = state->acceptor.local_endpoint().port();

  asio::co_spawn(io, accept_loop(state), report);
  asio::co_spawn(io, reap_children(state, sigchld), report);
  asio::co_spawn(io, stop_on_signal(state, stops), report);
  fmt::print(stderr, "Listening on port: {}\n", port);
  std::fflush(stderr);
  io.run();
  return {};
}

}  // namespace kelm::ttyd
