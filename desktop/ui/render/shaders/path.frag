#version 450
layout(location = 0) in vec4 v_color;
layout(location = 1) flat in vec4 v_clip;
layout(location = 0) out vec4 out_color;
void main() {
  vec2 frag = gl_FragCoord.xy;
  if (frag.x < v_clip.x || frag.y < v_clip.y || frag.x > v_clip.x + v_clip.z || frag.y > v_clip.y + v_clip.w) discard;
  out_color = v_color;
}
