#include "kelm/agent/keptinfo.hpp"

namespace kelm::agent {

namespace {
constexpr auto kEvery = std::chrono::seconds(1);
}

KeptInfo::KeptInfo(std::shared_ptr<Routes> inner) : inner_(std::move(inner)) {}

KeptInfo::~KeptInfo() = default;

bool KeptInfo::ServeHTTP(ResponseWriter& w, Request& r) {
  bool served = inner_->ServeHTTP(w, r);
  if (served && r.method != "GET" && r.method != "HEAD") (void)take();
  return served;
}

void KeptInfo::routes(Table& t) {
  Table own;
  inner_->routes(own);
  for (httpd::Route e : own.routes()) {
    e.serve = [this, serve = std::move(e.serve)](ResponseWriter& w, Request& r) {
      bool served = serve(w, r);
      if (served && r.method != "GET" && r.method != "HEAD") (void)take();
      return served;
    };
    t.add(std::move(e));
  }
}

Json KeptInfo::take() const {
  auto* i = dynamic_cast<InfoAbility*>(inner_.get());
  Json j = i ? i->Info() : Json::object();
  std::lock_guard lk(mu_);
  kept_ = j;
  at_ = std::chrono::steady_clock::now();
  return j;
}

Json KeptInfo::Info() const { return take(); }

std::optional<Json> KeptInfo::InfoNow() const {
  std::lock_guard lk(mu_);
  // A record older than a second is not given: the answer then goes to a
  // worker, which reads the files afresh, so a change made by another process
  // (an upgrade run, the command line) never shows late by more than that.
  if (!kept_ || std::chrono::steady_clock::now() - at_ >= kEvery) return std::nullopt;
  return kept_;
}

}  // namespace kelm::agent
