#version 300 es
precision mediump float;
in vec2 vUv;
uniform sampler2D uSource;
uniform vec2 uStep;
out vec4 outColour;
void main() {
  // Nine Gaussian taps folded into five linear-filtered fetches.
  vec3 c = texture(uSource, vUv).rgb * 0.227027;
  vec2 o1 = uStep * 1.3846153846;
  vec2 o2 = uStep * 3.2307692308;
  c += texture(uSource, vUv + o1).rgb * 0.3162162162;
  c += texture(uSource, vUv - o1).rgb * 0.3162162162;
  c += texture(uSource, vUv + o2).rgb * 0.0702702703;
  c += texture(uSource, vUv - o2).rgb * 0.0702702703;
  outColour = vec4(c, 1.0);
}
