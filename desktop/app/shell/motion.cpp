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
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop/core/files.hpp"
#include "kelm/base/subprocess.hpp"

namespace varlith {

std::atomic<std::uint8_t> desktop_animations{0};
std::atomic<std::uint64_t> last_animation_probe{0};
std::atomic<std::uint64_t> last_pulse_paint{0};

namespace {

// The shades of a pulse between its floor and full strength.
constexpr int kPulseSteps = 6;

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
std::function<std::uint64_t()>& clock_fn() {
  static std::function<std::uint64_t()> f;
  return f;
}
bool probe_answered();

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

// What the desktop's settings store looks like on disk, when gsettings
// reads it from files: dconf's user database (rewritten by every change of
// a setting), the system databases and profiles, and the compiled schemas
// that hold the defaults. None when another store may answer (then every
// probe runs).
std::optional<std::string> settings_store_signature() {
  const char* backend = std::getenv("GSETTINGS_BACKEND");
  if (backend && std::string_view(backend) != "dconf") return std::nullopt;
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) config = x;
  else if (const char* h = std::getenv("HOME"); h && *h) config = std::string(h) + "/.config";
  else return std::nullopt;
  std::string sig;
  for (const char* var : {"DCONF_PROFILE", "GSETTINGS_SCHEMA_DIR", "XDG_DATA_DIRS", "PATH"})
    if (const char* v = std::getenv(var)) sig.append(var).append("=").append(v).append(";");
  for (const std::string& path : {config + "/dconf/user", std::string("/etc/dconf/profile"), std::string("/etc/dconf/db"),
                                  std::string("/usr/share/glib-2.0/schemas/gschemas.compiled")}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      sig.append(path).append(" -;");
      continue;
    }
    sig += fmt::format("{} {}.{} {} {};", path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, st.st_size);
  }
  return sig;
}

// The store as it was when the last probe that answered started: while it
// stays so, a probe would answer the same, and no gsettings process starts.
std::mutex& probed_lock() {
  static std::mutex m;
  return m;
}
std::optional<std::optional<std::string>>& probed_store() {
  static std::optional<std::optional<std::string>> s;  // none: no probe yet
  return s;
}

bool motion_reduced(std::uint64_t) {
  if (auto env = motion_from_env()) return *env;
  std::uint64_t now = motion_now_ms();
  std::uint64_t last = last_animation_probe.load();
  std::uint64_t since = now >= last ? now - last : 0;
  if (since >= 2000 && last_animation_probe.compare_exchange_strong(last, now)) {
    std::optional<std::string> store = settings_store_signature();
    bool same = false;
    {
      std::lock_guard l(probed_lock());
      same = probed_store() && store && *probed_store() == store;
    }
    bool idle = false;
    if (!same && probe_running.compare_exchange_strong(idle, true)) {
      try {
        std::thread([store = std::move(store)] {
          // Only an answer stands for the store: after a failed run the
          // next one tries again.
          if (probe_answered()) {
            std::lock_guard l(probed_lock());
            probed_store() = store;
          }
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
  // The wave in a few even steps between the floor and full strength: a
  // small dot shows no finer shade, and each step is a frame, so a pulse
  // draws twelve frames a cycle (7.5 a second) instead of one every 50 ms
  // tick. Both ends are reached exactly.
  float level = std::round((0.5f * wave + 0.5f) * float(kPulseSteps)) / float(kPulseSteps);
  return {(1 - f) * level + f, false};
}

std::uint64_t pulse_next_step_ms(std::uint64_t now) {
  // The level rounds (cos + 1) / 2 × steps: it steps where that crosses
  // k + 1/2, twice a cycle for each k.
  static const std::vector<double> steps = [] {
    std::vector<double> at;
    for (int k = 0; k < kPulseSteps; k++) {
      const double t = std::acos(2 * (k + 0.5) / kPulseSteps - 1) / (2 * 3.14159265358979) * 1600;
      at.push_back(t);
      at.push_back(1600 - t);
    }
    std::sort(at.begin(), at.end());
    return at;
  }();
  const double phase = double(now % 1600);
  double next = steps.front() + 1600;
  for (double t : steps)
    if (t > phase) {
      next = t;
      break;
    }
  // Past the crossing by a millisecond, so the shade read then has moved.
  return std::uint64_t(std::ceil(next - phase)) + 1;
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
  if (pulses && !p.ring) dot.edit_extras().paint_background = [floor, fill] { return fill(pulse_paint(true, floor).factor); };
  dot.style.shadows.clear();
  if (p.ring) {
    Hsla ring = colour;
    ring.a *= 0.35f;
    dot.shadow(ui::BoxShadow{color_of(ring), {0, 0}, 0, 1.5f});
  }
  return dot;
}

void probe_gnome_animations() { probe_answered(); }

namespace {

bool probe_answered() {
  auto r = kelm::run({.argv = {"gsettings", "get", "org.gnome.desktop.interface", "enable-animations"},
                      .timeout = std::chrono::milliseconds(2000),
                      .max_output = 4096});
  if (!r || !r->ok()) return false;
  std::string out = varlith::core::utf8_lossy(r->out);
  std::string_view t = varlith::core::trim_unicode_space(out);
  if (t == "true") desktop_animations.store(1);
  else if (t == "false") desktop_animations.store(2);
  else return false;
  return true;
}

}  // namespace

}  // namespace varlith
