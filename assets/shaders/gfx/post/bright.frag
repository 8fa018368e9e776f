#version 300 es
precision highp float;
in vec2 vUv;
uniform sampler2D uTex;
uniform float uThreshold;
uniform vec2 uTexel;  // one texel of the frame
out vec4 outColor;
vec3 bright(vec2 uv) {
  vec3 c = texture(uTex, uv).rgb;
  float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
  return c * smoothstep(uThreshold, uThreshold + 0.01, l);
}
void main() {
  vec3 s = bright(vUv + vec2(-uTexel.x, -uTexel.y)) + bright(vUv + vec2(uTexel.x, -uTexel.y)) +
           bright(vUv + vec2(-uTexel.x, uTexel.y)) + bright(vUv + uTexel);
  outColor = vec4(s * 0.25, 1.0);
}
