#pragma once
// The plain value types every layer of the UI framework draws with, in
// logical pixels unless a name says device pixels.

#include <cstdint>

namespace ui {

struct Point {
  float x = 0, y = 0;
};

struct Size {
  float w = 0, h = 0;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  Rect intersect(const Rect& o) const;
};

// Straight (not premultiplied) RGBA, each 0 to 1.
struct Color {
  float r = 0, g = 0, b = 0, a = 0;
  static Color hex(uint32_t rgb, float alpha = 1.0f) {
    return {float((rgb >> 16) & 0xff) / 255.0f, float((rgb >> 8) & 0xff) / 255.0f, float(rgb & 0xff) / 255.0f, alpha};
  }
  bool operator==(const Color&) const = default;
};

struct Corners {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static Corners all(float r) { return {r, r, r, r}; }
};

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(float w) { return {w, w, w, w}; }
};

}  // namespace ui
