#include "kelm/tui/client.hpp"

#include <chrono>

#include "kelm/base/http_client.hpp"
#include "kelm/state/state.hpp"

namespace kelm::tui {

std::optional<AgentAt> shareRecord() {
  auto a = state::Read();
  if (!a) return std::nullopt;
  return AgentAt{a->port, a->token};
}

bool Client::moved() const {
  if (!record_) return false;
  auto now = record_();
  if (!now || now->port <= 0) return false;
  std::string b = base(now->port);
  std::lock_guard l(at_->mu);
  if (b == at_->base && now->token == at_->token) return false;
  at_->base = std::move(b);
  at_->token = std::move(now->token);
  return true;
}

Result<std::string> Client::raw(const std::string& method, const std::string& path,
                                const std::optional<Json>& body) const {
  http::Request req;
  req.method = method;
  if (body) {
    // Names from outside may hold invalid UTF-8: replaced, never a throw.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.emplace_back("content-type", "application/json");
  }
  req.timeout = std::chrono::seconds(8);
  req.max_body = 8 << 20;
  req.stop = stop_;
  auto send = [&] {
    http::Request r = req;
    {
      std::lock_guard l(at_->mu);
      r.url = at_->base + path;
      r.headers.emplace_back("x-varlith-token", at_->token);
    }
    return http::send(r);
  };
  auto res = send();
  if ((!res || res->status == 401) && moved()) res = send();
  if (!res) return fail(res.error());
  if (res->status < 200 || res->status > 299) {
    auto j = Json::parse(res->body, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return fail(it->get<std::string>());
    }
    return fail(res->status_text.empty() ? std::to_string(res->status) : res->status_text);
  }
  return std::move(res->body);
}

Result<Json> Client::json(const std::string& method, const std::string& path, const std::optional<Json>& body) const {
  auto b = raw(method, path, body);
  if (!b) return fail(b.error());
  auto j = Json::parse(*b, nullptr, false);
  if (j.is_discarded()) return fail("the agent's answer to " + path + " is not JSON");
  return j;
}

}  // namespace kelm::tui
