#version 450
// Colours arrive straight (not premultiplied); the output is premultiplied
// for the ONE, ONE_MINUS_SRC_ALPHA blend.
layout(push_constant) uniform Frame { vec2 viewport; vec2 mono_size; vec2 color_size; } frame;
layout(set = 0, binding = 0) uniform sampler2D mono_atlas;
layout(set = 0, binding = 1) uniform sampler2D color_atlas;

layout(location = 0) in vec2 v_pos;
layout(location = 1) flat in vec4 v_bounds;
layout(location = 2) flat in vec4 v_clip;
layout(location = 3) flat in vec4 v_color;
layout(location = 4) flat in vec4 v_border_color;
layout(location = 5) flat in vec4 v_border;
layout(location = 6) flat in vec4 v_radii;
layout(location = 7) flat in vec4 v_uv;
layout(location = 8) flat in vec4 v_extra;
layout(location = 9) flat in uvec4 v_meta;

layout(location = 0) out vec4 out_color;

const uint KIND_QUAD = 0u;
const uint KIND_SHADOW = 1u;
const uint KIND_MONO = 2u;
const uint KIND_COLOR = 3u;
const uint KIND_UNDERLINE = 4u;

// radii: top-left, top-right, bottom-right, bottom-left.
float corner_radius(vec2 p, vec4 radii) {
  if (p.x < 0.0) return p.y < 0.0 ? radii.x : radii.w;
  return p.y < 0.0 ? radii.y : radii.z;
}

float rounded_box(vec2 p, vec2 half_size, float r) {
  vec2 q = abs(p) - half_size + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

float box_distance(vec2 frag, vec4 rect, vec4 radii) {
  vec2 half_size = rect.zw * 0.5;
  vec2 p = frag - (rect.xy + half_size);
  float r = min(corner_radius(p, radii), min(half_size.x, half_size.y));
  return rounded_box(p, half_size, r);
}

// Abramowitz and Stegun 7.1.26, good to 1.5e-7.
float erf_approx(float x) {
  float s = sign(x);
  float a = abs(x);
  float t = 1.0 / (1.0 + 0.3275911 * a);
  float y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * exp(-a * a);
  return s * y;
}

vec4 premul(vec4 c) { return vec4(c.rgb * c.a, c.a); }

vec4 quad_color(vec2 frag) {
  vec4 rect = v_bounds;
  float outer = clamp(0.5 - box_distance(frag, rect, v_radii), 0.0, 1.0);
  vec4 fill = premul(v_color);
  if (v_border == vec4(0.0)) return fill * outer;
  vec4 inner_rect = vec4(rect.xy + v_border.wx, rect.zw - v_border.wx - v_border.yz);
  vec4 inner_radii = max(v_radii - vec4(max(v_border.w, v_border.x), max(v_border.x, v_border.y),
                                        max(v_border.y, v_border.z), max(v_border.z, v_border.w)), 0.0);
  float inner = 0.0;
  if (inner_rect.z > 0.0 && inner_rect.w > 0.0)
    inner = clamp(0.5 - box_distance(frag, inner_rect, inner_radii), 0.0, 1.0);
  float on = 1.0;
  if ((v_meta.y & 1u) != 0u) {
    // Dashes run along the side the pixel lies on: three widths on, three off.
    vec2 local = frag - rect.xy;
    float along;
    float width;
    if (local.y < v_border.x) { along = local.x; width = v_border.x; }
    else if (local.y > rect.w - v_border.z) { along = local.x; width = v_border.z; }
    else if (local.x < v_border.w) { along = local.y; width = v_border.w; }
    else { along = local.y; width = v_border.y; }
    float dash = max(width * 3.0, 1.0);
    on = mod(along, dash * 2.0) < dash ? 1.0 : 0.0;
  }
  vec4 edge = mix(fill, premul(v_border_color), on);
  return mix(edge, fill, inner) * outer;
}

void main() {
  vec2 frag = gl_FragCoord.xy;
  if (frag.x < v_clip.x || frag.y < v_clip.y || frag.x > v_clip.x + v_clip.z || frag.y > v_clip.y + v_clip.w) discard;
  uint kind = v_meta.x;
  if (kind == KIND_QUAD) {
    out_color = quad_color(frag);
  } else if (kind == KIND_SHADOW) {
    float sigma = max(v_extra.x, 0.001);
    float d = box_distance(frag, v_uv, v_radii);
    float a = 0.5 - 0.5 * erf_approx(d / (sigma * 1.41421356));
    out_color = premul(vec4(v_color.rgb, v_color.a * a));
  } else if (kind == KIND_MONO) {
    vec2 local = (frag - v_bounds.xy) / v_bounds.zw;
    float a = texture(mono_atlas, (v_uv.xy + local * v_uv.zw) / frame.mono_size).r;
    out_color = premul(vec4(v_color.rgb, v_color.a * a));
  } else if (kind == KIND_COLOR) {
    vec2 local = (frag - v_bounds.xy) / v_bounds.zw;
    out_color = texture(color_atlas, (v_uv.xy + local * v_uv.zw) / frame.color_size) * v_color.a;
  } else {
    float thickness = v_extra.x;
    float a = 1.0;
    if ((v_meta.y & 2u) != 0u) {
      // A sine wave centred in the bounds, its distance measured across the slope.
      float amp = v_extra.y;
      float period = v_extra.z;
      float k = 6.2831853 / period;
      float x = frag.x - v_bounds.x;
      float centre = v_bounds.y + v_bounds.w * 0.5 + amp * sin(k * x);
      float slope = amp * k * cos(k * x);
      float d = abs(frag.y - centre) / sqrt(1.0 + slope * slope);
      a = clamp(thickness * 0.5 + 0.5 - d, 0.0, 1.0);
    }
    out_color = premul(vec4(v_color.rgb, v_color.a * a));
  }
}
