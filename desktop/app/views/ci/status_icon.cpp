#include "desktop/app/views/ci/status_icon.hpp"

#include <atomic>
#include <cmath>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/app/shell/assets.hpp"
#include "desktop/ui/render/svg.hpp"

namespace varlith::ci_board {

namespace {

using varlith::core::CiCheckState;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }
Hsla finite(Hsla c) { return {finite_or(c.h, 0), finite_or(c.s, 0), finite_or(c.l, 0), finite_or(c.a, 1)}; }

std::shared_ptr<const ui::SvgDocument> spinner_at(int step) {
  static std::mutex lock;
  static std::shared_ptr<const ui::SvgDocument> base;
  static std::array<std::shared_ptr<const ui::SvgDocument>, kSpinSteps> turned;
  static bool loaded = false;
  std::lock_guard g(lock);
  if (!loaded) {
    loaded = true;
    if (auto bytes = load_asset("ci/spin.svg"))
      if (auto d = ui::parse_svg(*bytes)) base = std::make_shared<const ui::SvgDocument>(std::move(*d));
  }
  if (!base) return nullptr;
  auto& doc = turned[std::size_t(step % kSpinSteps)];
  if (doc) return doc;
  // The drawing turned about the centre of its view box.
  ui::SvgDocument out{base->view_box, {}};
  float cx = base->view_box.x + base->view_box.w / 2, cy = base->view_box.y + base->view_box.h / 2;
  float a = 2 * float(M_PI) * float(step) / kSpinSteps, cs = std::cos(a), sn = std::sin(a);
  auto turn = [&](ui::Point p) {
    return ui::Point{cx + (p.x - cx) * cs - (p.y - cy) * sn, cy + (p.x - cx) * sn + (p.y - cy) * cs};
  };
  for (auto& shape : base->shapes) {
    ui::SvgShape t{ui::Path{}, shape.fill, shape.stroke_width};
    for (auto& contour : shape.path.contours()) {
      if (contour.points.empty()) continue;
      t.path.move_to(turn(contour.points[0]));
      for (std::size_t i = 1; i < contour.points.size(); i++) t.path.line_to(turn(contour.points[i]));
      if (contour.closed) t.path.close();
    }
    out.shapes.push_back(std::move(t));
  }
  doc = std::make_shared<const ui::SvgDocument>(std::move(out));
  return doc;
}

constexpr auto kSpinStep = kSpinPeriod / kSpinSteps;

// When a frame last painted or turned a spinner, in nanoseconds of the
// steady clock.
std::atomic<std::int64_t> last_spin_paint{0};

int spin_step_at(Instant since, Instant now) {
  auto in = now < since ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(now - since) % kSpinPeriod;
  return int(in.count() * kSpinSteps / kSpinPeriod.count());
}

// The spinner as it paints: each of its drawings in the box, shown only
// while the clock says that step is due. A frame that only turns it reads
// which one shows, and its damage is the spinner's own tiles.
ui::Element spinner(Instant since, std::chrono::steady_clock::duration skew, ui::Color tint) {
  return ui::canvas(nullptr, [since, skew, tint](const ui::Rect& r, ui::PaintContext& cx) {
    auto step_now = [since, skew] {
      auto now = std::chrono::steady_clock::now();
      last_spin_paint.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      return spin_step_at(since, now - skew);
    };
    // One reading of the clock for all the steps, taken by the first
    // step's check: a paint, and each frame that only turns the spinner,
    // ask the steps in their order, and a clock read again by each could
    // pass a step's end between two of them and show two drawings, or none.
    auto due = std::make_shared<int>(-1);
    for (int k = 0; k < kSpinSteps; k++) {
      auto doc = spinner_at(k);
      if (!doc) return;
      const std::size_t at = cx.scene.instances().size();
      ui::paint_svg(cx.scene, cx.mono, reinterpret_cast<std::uintptr_t>(doc.get()), *doc, r, tint);
      cx.live_visibility(at, [step_now, due, k] {
        if (k == 0) *due = step_now();
        return *due == k;
      });
    }
  });
}

ui::Element glyph(const char* text, Hsla color) {
  return ui::text(text).text_size(ui::px(11)).text_color(color_of(color)).no_wrap();
}

}  // namespace

Hsla contrast_color(const Palette& p, Hsla color, float ratio) {
  Hsla background = finite(p.background);
  Hsla bg = composite(finite(p.hover), background);
  Hsla fg = composite(finite(color), background);
  float r = std::isfinite(ratio) ? ratio : 1.0f;
  Rgb3 out = mix_for_contrast(hsl_to_rgb(fg), hsl_to_rgb(finite(p.text)), hsl_to_rgb(bg), r);
  return rgb_to_hsl(out, 1);
}

bool ci_icon_turns(CiCheckState state) {
  switch (state) {
    case CiCheckState::Passed:
    case CiCheckState::Failed:
    case CiCheckState::Skipped:
    case CiCheckState::Neutral: return false;
    default: return true;
  }
}

Instant ci_spin_since(const std::string& id, Instant now) {
  static std::mutex lock;
  static std::map<std::string, Instant> first;
  // An id starts on a step of the clock's own: every spinner steps at the
  // same moments, each at its own angle, so one frame turns them all.
  const Instant on_step = Instant{} + (now.time_since_epoch() / kSpinStep) * kSpinStep;
  std::lock_guard g(lock);
  return first.try_emplace(id, on_step).first->second;
}

float ci_spin_turns(const std::string& id, Instant now) {
  return float(spin_step_at(ci_spin_since(id, now), now)) / kSpinSteps;
}

std::chrono::milliseconds ci_spin_next_step(Instant now) {
  const auto in = now.time_since_epoch() % kSpinStep;
  // Past the step by a millisecond, so the angle read then has moved.
  return std::chrono::ceil<std::chrono::milliseconds>(kSpinStep - in) + std::chrono::milliseconds(1);
}

bool ci_spinner_painted_within(std::chrono::milliseconds span) {
  const auto last = Instant{} + Instant::duration(last_spin_paint.load(std::memory_order_relaxed));
  return std::chrono::steady_clock::now() - last <= span;
}

std::shared_ptr<const ui::SvgDocument> ci_spinner_drawing(int step) { return spinner_at(step); }

ui::Element ci_status_icon(CiCheckState state, std::string id, const Palette& p, Instant now) {
  const bool turning = ci_icon_turns(state);
  const Instant since = turning ? ci_spin_since(id, now) : Instant{};
  ui::Element box = ui::div().id(std::move(id)).w(ui::px(12)).grow(0).shrink(0).flex_row().justify(ui::Justify::center)
                        .items(ui::Align::center);
  switch (state) {
    case CiCheckState::Passed: return std::move(box).child(glyph("✓", contrast_color(p, p.success, 3)));
    case CiCheckState::Failed: return std::move(box).child(glyph("✗", contrast_color(p, p.error, 3)));
    case CiCheckState::Skipped: return std::move(box).child(glyph("⁄", p.faint_text));
    case CiCheckState::Neutral: return std::move(box).child(glyph("·", p.faint_text));
    default: break;
  }
  // The running colour is the palette's teal, as the running agents' marks.
  ui::Color tint = color_of(contrast_color(p, p.teal, 3));
  // The caller's clock may be another than the steady one (a test's): the
  // spinner reads the steady clock as it paints, moved onto the caller's.
  const auto skew = std::chrono::steady_clock::now() - now;
  box.child(spinner(since, skew, tint).size(ui::px(9), ui::px(9)).grow(0).shrink(0));
  if (state == CiCheckState::Waiting) box.opacity(0.45f);
  return box;
}

}  // namespace varlith::ci_board
