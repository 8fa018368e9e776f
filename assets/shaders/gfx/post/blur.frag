
in vec2 vUv;
uniform sampler2D uTex;
uniform vec2 uStep;
uniform float uCentre;
uniform float uOffsets[PAIRS];
uniform float uWeights[PAIRS];
out vec4 outColor;
void main() {
  vec3 sum = texture(uTex, vUv).rgb * uCentre;
  for (int i = 0; i < PAIRS; ++i) {
    vec2 o = uStep * uOffsets[i];
    sum += (texture(uTex, vUv + o).rgb + texture(uTex, vUv - o).rgb) * uWeights[i];
  }
  outColor = vec4(sum, 1.0);
}
