#version 300 es
precision highp float;
in vec2 vUv;
uniform sampler2D uBloom0;
uniform sampler2D uBloom1;
uniform sampler2D uBloom2;
uniform sampler2D uBloom3;
uniform sampler2D uBloom4;
uniform float uBloomWeights[5];
out vec4 outColor;
void main() {
  vec3 b = texture(uBloom0, vUv).rgb * uBloomWeights[0] + texture(uBloom1, vUv).rgb * uBloomWeights[1] +
           texture(uBloom2, vUv).rgb * uBloomWeights[2] + texture(uBloom3, vUv).rgb * uBloomWeights[3] +
           texture(uBloom4, vUv).rgb * uBloomWeights[4];
  outColor = vec4(b, 1.0);
}
