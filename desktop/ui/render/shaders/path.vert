#version 450
// Triangles tessellated on the CPU; colour premultiplied by coverage there.
layout(push_constant) uniform Frame { vec2 viewport; vec2 mono_size; vec2 color_size; } frame;
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 2) in vec4 clip;
layout(location = 0) out vec4 v_color;
layout(location = 1) flat out vec4 v_clip;
void main() {
  gl_Position = vec4(pos / frame.viewport * 2.0 - 1.0, 0.0, 1.0);
  v_color = color;
  v_clip = clip;
}
