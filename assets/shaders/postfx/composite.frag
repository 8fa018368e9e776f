#version 300 es
precision mediump float;
in vec2 vUv;
uniform sampler2D uScene;
uniform sampler2D uBloom;
uniform highp vec2 uResolution;
uniform float uTime;
uniform float uIntensity;
uniform float uPulse;
uniform float uBloomAmount;
uniform float uVignette;
uniform float uGrain;
uniform float uAberration;
out vec4 outColour;
// The grain hash runs in high precision: its inputs reach the thousands, and products of
// that size overflow half floats, which some drivers use for medium precision.
highp float hash21(highp vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}
void main() {
  vec2 c = vUv - 0.5;
  float r2 = dot(c, c);
  float px = uAberration * (0.6 + 1.6 * uPulse);
  vec2 dir = c * (px / max(uResolution.x, 1.0)) * smoothstep(0.0, 0.5, r2) * 4.0;
  vec3 col;
  col.r = texture(uScene, vUv + dir).r;
  col.g = texture(uScene, vUv).g;
  col.b = texture(uScene, vUv - dir).b;
  col += texture(uBloom, vUv).rgb * uBloomAmount * (0.75 + 0.6 * uIntensity);
  col *= 0.92 + 0.22 * uIntensity;
  col = col / (1.0 + 0.18 * col);
  col *= 1.0 - uVignette * smoothstep(0.12, 0.62, r2);
  highp vec2 grainAt = vUv * uResolution + fract(uTime) * 1024.0;
  col += (hash21(grainAt) - 0.5) * uGrain;
  outColour = vec4(col, 1.0);
}
