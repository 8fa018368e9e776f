#version 300 es
precision mediump float;
in vec2 vUv;
uniform sampler2D uScene;
uniform float uThreshold;
out vec4 outColour;
void main() {
  vec3 c = texture(uScene, vUv).rgb;
  float luma = dot(c, vec3(0.299, 0.587, 0.114));
  outColour = vec4(c * smoothstep(uThreshold, uThreshold + 0.35, luma), 1.0);
}
