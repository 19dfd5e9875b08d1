#include "desktop/term/processor.hpp"

namespace term {
namespace {
constexpr std::string_view kEnd = "\x1b[?2026l";
}

Processor::Processor() { buffer_.reserve(kBufferSize); }

void Processor::run(Terminal& t, std::string_view bytes, Clock::time_point now) {
  // Until a synchronized update begins the bytes go straight through.
  t.set_pause_on_sync(true);
  t.take_sync_began();
  const std::size_t used = t.feed(bytes);
  const bool began = t.take_sync_began();
  t.set_pause_on_sync(false);
  if (!began) return;
  deadline_ = now + kSyncTimeout;
  buffer_.clear();
  const std::string_view rest = bytes.substr(used);
  if (!rest.empty()) advance(t, rest, now);
}

void Processor::flush(Terminal& t, Clock::time_point now) {
  deadline_.reset();
  std::string held;
  held.swap(buffer_);
  buffer_.reserve(kBufferSize);
  // The held bytes may begin another update: run them like new output.
  run(t, held, now);
}

std::optional<Processor::Clock::time_point> Processor::advance(Terminal& t, std::string_view bytes, Clock::time_point now) {
  if (!deadline_) {
    if (!bytes.empty()) run(t, bytes, now);
    return deadline_;
  }
  if (now >= *deadline_) {
    flush(t, now);
    if (!bytes.empty()) return advance(t, bytes, now);
    return deadline_;
  }
  if (buffer_.size() + bytes.size() > kBufferSize) {
    // A full buffer shows what it has; the rest goes on as fresh output.
    flush(t, now);
    if (deadline_) {
      if (buffer_.size() + bytes.size() <= kBufferSize) {
        buffer_.append(bytes);
        return deadline_;
      }
      flush(t, now);
    }
    run(t, bytes, now);
    return deadline_;
  }
  const std::size_t from = buffer_.size() >= kEnd.size() - 1 ? buffer_.size() - (kEnd.size() - 1) : 0;
  buffer_.append(bytes);
  if (buffer_.find(kEnd, from) != std::string::npos) flush(t, now);
  return deadline_;
}

void Processor::restart_stream(Terminal& t) {
  if (deadline_) {
    deadline_.reset();
    std::string held;
    held.swap(buffer_);
    buffer_.reserve(kBufferSize);
    t.feed(held);
  }
  t.abort_sequence();
}

}  // namespace term
