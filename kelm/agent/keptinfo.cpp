#include "kelm/agent/keptinfo.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kelm::agent {

namespace {
constexpr auto kEvery = std::chrono::seconds(1);
constexpr uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
}

KeptInfo::KeptInfo(std::shared_ptr<Routes> inner, const std::vector<std::string>& watched) : inner_(std::move(inner)) {
  if (watched.empty()) return;
  notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0) return;
  for (const auto& dir : watched) (void)::inotify_add_watch(notify_, dir.c_str(), kChanges | IN_ONLYDIR);
}

KeptInfo::~KeptInfo() {
  if (notify_ >= 0) ::close(notify_);
}

bool KeptInfo::changedLocked() const {
  if (notify_ < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  while (true) {
    ssize_t n = ::read(notify_, buf, sizeof buf);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more has happened
  }
  return changed;
}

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
  {
    // What happened before the files are read is in this record.
    std::lock_guard lk(mu_);
    (void)changedLocked();
  }
  Json j = i ? i->Info() : Json::object();
  std::lock_guard lk(mu_);
  // A change while they were read leaves the record stale: it is not kept.
  if (changedLocked()) {
    kept_.reset();
  } else {
    kept_ = j;
    at_ = std::chrono::steady_clock::now();
  }
  ++stamp_;
  return j;
}

Json KeptInfo::Info() const { return take(); }

bool KeptInfo::freshLocked() const {
  // A record older than a second is not given: the answer then goes to a
  // worker, which reads the files afresh, so a change made by another process
  // (an upgrade run, the command line) never shows late by more than that.
  if (!kept_ || std::chrono::steady_clock::now() - at_ >= kEvery) return false;
  if (changedLocked()) {
    kept_.reset();
    ++stamp_;
    return false;
  }
  return true;
}

std::optional<Json> KeptInfo::InfoNow() const {
  std::lock_guard lk(mu_);
  if (!freshLocked()) return std::nullopt;
  return kept_;
}

std::optional<uint64_t> KeptInfo::InfoStampNow() const {
  std::lock_guard lk(mu_);
  if (!freshLocked()) return std::nullopt;
  return stamp_;
}

}  // namespace kelm::agent
