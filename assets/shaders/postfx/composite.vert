#version 300 es
// The composite's smooth screen-space terms, per vertex of a coarse grid: the rasteriser
// interpolates them, so the fragment stage only fetches, blends and adds the grain.
layout(location = 0) in vec2 aPos;
uniform highp vec2 uResolution;
uniform float uPulse;
uniform float uVignette;
uniform float uAberration;
uniform float uAberrationCap;
out vec2 vUv;
out vec2 vDir;
out float vVignette;
void main() {
  vUv = aPos * 0.5 + 0.5;
  vec2 c = vUv - 0.5;
  float r2 = dot(c, c);
  // Radial chromatic aberration: red is read at uv + dir, blue at uv - dir; it kicks on hits
  // and is capped so a strong hit never smears the edges.
  float px = uAberration * (0.6 + 1.6 * uPulse);
  vec2 dir = c * (px / max(uResolution.x, 1.0)) * smoothstep(0.0, 0.5, r2) * 4.0;
  float shift = length(dir * uResolution);
  // Under a fifth of a pixel there is no visible fringe: the channels stay where they are.
  vDir = shift > 0.2 ? dir * min(1.0, uAberrationCap / shift) : vec2(0.0);
  vVignette = 1.0 - uVignette * smoothstep(0.12, 0.62, r2);
  gl_Position = vec4(aPos, 0.0, 1.0);
}
