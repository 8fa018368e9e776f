#version 300 es
precision mediump float;
in vec2 vUv;
uniform sampler2D uScene;
uniform sampler2D uBloom;
uniform vec2 uCell;
uniform float uBloomGain;
out vec4 outColour;
void main() {
  vec2 q = uCell * 0.25;
  vec3 c = texture(uScene, vUv + vec2(-q.x, -q.y)).rgb + texture(uScene, vUv + vec2(q.x, -q.y)).rgb +
           texture(uScene, vUv + vec2(-q.x, q.y)).rgb + texture(uScene, vUv + vec2(q.x, q.y)).rgb;
  c = c * 0.25 + texture(uBloom, vUv).rgb * uBloomGain;
  outColour = vec4(sqrt(clamp(c * 0.25, 0.0, 1.0)), 1.0);
}
