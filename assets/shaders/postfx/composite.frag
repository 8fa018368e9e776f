#version 300 es
precision mediump float;
in vec2 vUv;
uniform sampler2D uScene;
uniform sampler2D uBloom;
uniform highp vec2 uResolution;
uniform float uTime;
uniform float uPulse;
uniform float uBloomGain;
uniform float uExposure;
uniform float uRolloff;
uniform float uVignette;
uniform float uGrain;
uniform float uAberration;
uniform float uAberrationCap;
out vec4 outColour;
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
  float shift = length(dir * uResolution);
  vec3 col = texture(uScene, vUv).rgb;
  if (shift > 0.2) {
    dir *= min(1.0, uAberrationCap / shift);
    col.r = texture(uScene, vUv + dir).r;
    col.b = texture(uScene, vUv - dir).b;
  }
  col += texture(uBloom, vUv).rgb * uBloomGain;
  col *= uExposure;
  col = col / (1.0 + uRolloff * col);
  col *= 1.0 - uVignette * smoothstep(0.12, 0.62, r2);
  highp vec2 grainAt = vUv * uResolution + fract(uTime) * 1024.0;
  col += (hash21(grainAt) - 0.5) * uGrain;
  outColour = vec4(col, 1.0);
}
