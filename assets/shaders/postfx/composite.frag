#version 300 es
precision mediump float;
in vec2 vUv;
in vec2 vDir;
in float vVignette;
uniform sampler2D uScene;
uniform sampler2D uBloom;
uniform highp vec2 uResolution;
uniform float uTime;
uniform float uBloomGain;
uniform float uExposure;
uniform float uRolloff;
uniform float uGrain;
out vec4 outColour;
highp float hash21(highp vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}
void main() {
  vec3 col = texture(uScene, vUv).rgb;
  col.r = texture(uScene, vUv + vDir).r;
  col.b = texture(uScene, vUv - vDir).b;
  col += texture(uBloom, vUv).rgb * uBloomGain;
  col *= uExposure;
  col = col / (1.0 + uRolloff * col);
  col *= vVignette;
  highp vec2 grainAt = vUv * uResolution + fract(uTime) * 1024.0;
  col += (hash21(grainAt) - 0.5) * uGrain;
  outColour = vec4(col, 1.0);
}
