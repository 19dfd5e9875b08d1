#version 450
// One instance is one primitive of the scene (quad, shadow, sprite,
// underline); its six vertices span its bounds in device pixels.
layout(push_constant) uniform Frame { vec2 viewport; vec2 mono_size; vec2 color_size; } frame;

layout(location = 0) in vec4 bounds;
layout(location = 1) in vec4 clip;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 border_color;
layout(location = 4) in vec4 border;
layout(location = 5) in vec4 radii;
layout(location = 6) in vec4 uv;
layout(location = 7) in vec4 extra;
layout(location = 8) in uvec4 meta;

layout(location = 0) out vec2 v_pos;
layout(location = 1) flat out vec4 v_bounds;
layout(location = 2) flat out vec4 v_clip;
layout(location = 3) flat out vec4 v_color;
layout(location = 4) flat out vec4 v_border_color;
layout(location = 5) flat out vec4 v_border;
layout(location = 6) flat out vec4 v_radii;
layout(location = 7) flat out vec4 v_uv;
layout(location = 8) flat out vec4 v_extra;
layout(location = 9) flat out uvec4 v_meta;

const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  vec2 pos = bounds.xy + corners[gl_VertexIndex] * bounds.zw;
  gl_Position = vec4(pos / frame.viewport * 2.0 - 1.0, 0.0, 1.0);
  v_pos = pos;
  v_bounds = bounds;
  v_clip = clip;
  v_color = color;
  v_border_color = border_color;
  v_border = border;
  v_radii = radii;
  v_uv = uv;
  v_extra = extra;
  v_meta = meta;
}
