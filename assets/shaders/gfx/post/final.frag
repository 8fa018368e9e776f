
in vec2 vUv;
uniform sampler2D uScene;
uniform sampler2D uAo;
uniform sampler2D uBloom;
uniform float uBloomStrength;
uniform float uExposure;
uniform vec4 uGrade;  // contrast, saturation, vignette, lift
uniform vec3 uTint;
out vec4 outColor;

vec3 acesFilmic(vec3 c) {
  const mat3 inputMat = mat3(0.59719, 0.07600, 0.02840, 0.35458, 0.90834, 0.13383, 0.04823, 0.01566, 0.83777);
  const mat3 outputMat = mat3(1.60475, -0.10208, -0.00327, -0.53108, 1.10813, -0.07276, -0.07367, -0.00605, 1.07602);
  c = inputMat * c;
  vec3 a = c * (c + 0.0245786) - 0.000090537;
  vec3 b = c * (0.983729 * c + 0.4329510) + 0.238081;
  return clamp(outputMat * (a / b), 0.0, 1.0);
}
vec3 srgbEncode(vec3 c) {
  return mix(c * 12.92, 1.055 * pow(c, vec3(0.41666)) - 0.055, step(0.0031308, c));
}
void main() {
  vec3 c = texture(uScene, vUv).rgb;
#ifdef USE_AO
  c *= texture(uAo, vUv).r;
#endif
#ifdef USE_BLOOM
  c += texture(uBloom, vUv).rgb * uBloomStrength;
#endif
  c = srgbEncode(acesFilmic(max(c, vec3(0.0)) * uExposure / 0.6));
#ifdef USE_GRADE
  {
    c += uGrade.w;
    c = (c - 0.5) * uGrade.x + 0.5;
    float l = dot(c, vec3(0.299, 0.587, 0.114));
    c = l + (c - l) * uGrade.y;
    c *= uTint;
    vec2 d = vUv - 0.5;
    c *= clamp(1.0 - dot(d, d) * uGrade.z * 2.0, 0.0, 1.0);
  }
#endif
  outColor = vec4(clamp(c, 0.0, 1.0), 1.0);
}
