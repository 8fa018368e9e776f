#version 300 es
precision highp float;
in vec2 vUv;
uniform sampler2D uDepth;
uniform mat4 uInvProjection;
uniform float uProjScale;
uniform vec2 uTexel;
uniform float uRadius;
uniform float uIntensity;
uniform int uSamples;
out vec4 outColor;
vec3 viewPos(vec2 uv) {
  float d = texture(uDepth, uv).r;
  vec4 v = uInvProjection * vec4(uv * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
  return v.xyz / v.w;
}
void main() {
  float depth = texture(uDepth, vUv).r;
  if (depth >= 1.0) {
    outColor = vec4(1.0);
    return;
  }
  vec3 p = viewPos(vUv);
  vec3 n = normalize(cross(viewPos(vUv + vec2(uTexel.x, 0.0)) - p, viewPos(vUv + vec2(0.0, uTexel.y)) - p));
  float screenRadius = uRadius * uProjScale / max(-p.z, 1e-3);
  // Per-pixel rotation so the few samples do not band.
  float spin = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453) * 6.2831853;
  float occlusion = 0.0;
  for (int i = 0; i < 32; ++i) {
    if (i >= uSamples) break;
    float f = (float(i) + 0.5) / float(uSamples);
    float a = spin + float(i) * 2.39996;
    vec2 uv = vUv + vec2(cos(a), sin(a)) * screenRadius * f;
    vec3 s = viewPos(clamp(uv, vec2(0.0), vec2(1.0)));
    vec3 v = s - p;
    float dist2 = dot(v, v);
    float horizon = max(0.0, dot(v, n) / sqrt(dist2 + 1e-6) - 0.05);
    float falloff = clamp(1.0 - dist2 / (uRadius * uRadius * 4.0), 0.0, 1.0);
    occlusion += horizon * falloff;
  }
  float ao = clamp(1.0 - uIntensity * occlusion / float(uSamples) * 1.6, 0.0, 1.0);
  outColor = vec4(ao, ao, ao, 1.0);
}
