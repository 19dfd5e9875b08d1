#include "desktop/app/shell/motion.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "desktop/core/files.hpp"
#include "kelm/base/subprocess.hpp"

namespace varlith {

std::atomic<std::uint8_t> desktop_animations{0};
std::atomic<std::uint64_t> last_animation_probe{0};
std::atomic<std::uint64_t> last_pulse_paint{0};

namespace {

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
std::function<std::uint64_t()>& clock_fn() {
  static std::function<std::uint64_t()> f;
  return f;
}
// One probe at a time: a gsettings that hangs must not gather threads.
std::atomic<bool> probe_running{false};

// True, false, or none when the variable leaves it to the desktop.
std::optional<bool> motion_from_env() {
  const char* v = std::getenv("VARLITH_REDUCE_MOTION");
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (s == "1" || s == "true") return true;
  if (s == "0" || s == "false") return false;
  return std::nullopt;
}

bool motion_reduced(std::uint64_t) {
  if (auto env = motion_from_env()) return *env;
  std::uint64_t now = motion_now_ms();
  std::uint64_t last = last_animation_probe.load();
  std::uint64_t since = now >= last ? now - last : 0;
  if (since >= 2000 && last_animation_probe.compare_exchange_strong(last, now)) {
    bool idle = false;
    if (probe_running.compare_exchange_strong(idle, true)) {
      try {
        std::thread([] {
          probe_gnome_animations();
          probe_running.store(false);
        }).detach();
      } catch (const std::system_error&) {
        probe_running.store(false);  // no thread: the cached answer stays
      }
    }
  }
  return desktop_animations.load(std::memory_order_relaxed) == 2;
}

}  // namespace

std::uint64_t motion_now_ms() {
  {
    std::lock_guard l(clock_lock());
    if (clock_fn()) return clock_fn()();
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void set_motion_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard l(clock_lock());
  clock_fn() = std::move(clock);
}

PulsePaint pulse_paint(bool pulses, const PulseFloor& floor) {
  std::uint64_t now = motion_now_ms();
  if (!pulses) return {1, false};
  if (!floor.pulses) return {1, true};
  if (motion_reduced(now)) return {1, true};
  float f = std::clamp(floor.floor, 0.0f, 1.0f);
  float phase = float(now % 1600) / 1600.0f;
  float wave = std::cos(phase * 6.2831855f);
  last_pulse_paint.store(now);
  return {(1 - f) * (0.5f * wave + 0.5f) + f, false};
}

ui::Element pulse_dot(ui::Element dot, Hsla colour, bool pulses, ui::App& app) {
  PulseFloor floor = pulses ? pulse_floor(palette(app), colour) : PulseFloor{};
  PulsePaint p = pulse_paint(pulses, floor);
  auto fill = [colour](float factor) {
    Hsla f = colour;
    f.a *= std::clamp(factor, 0.0f, 1.0f);
    return color_of(f);
  };
  dot.bg(fill(p.factor));
  // A moving dot reads the clock as it paints: the frames that move it are
  // paint-only, and their damage is the dot's own tiles.
  if (pulses && !p.ring) dot.paint_background = [floor, fill] { return fill(pulse_paint(true, floor).factor); };
  dot.style.shadows.clear();
  if (p.ring) {
    Hsla ring = colour;
    ring.a *= 0.35f;
    dot.shadow(ui::BoxShadow{color_of(ring), {0, 0}, 0, 1.5f});
  }
  return dot;
}

void probe_gnome_animations() {
  auto r = kelm::run({.argv = {"gsettings", "get", "org.gnome.desktop.interface", "enable-animations"},
                      .timeout = std::chrono::milliseconds(2000),
                      .max_output = 4096});
  if (!r || !r->ok()) return;
  std::string out = varlith::core::utf8_lossy(r->out);
  std::string_view t = varlith::core::trim_unicode_space(out);
  if (t == "true") desktop_animations.store(1);
  else if (t == "false") desktop_animations.store(2);
}

}  // namespace varlith
