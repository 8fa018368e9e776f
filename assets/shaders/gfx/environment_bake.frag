
uniform int uFace;
uniform float uSize;
uniform float uRoughness;
uniform int uSource;  // 0 = room, 1 = equirectangular texture
uniform sampler2D uEquirect;
out vec4 outColor;
const float PI = 3.14159265359;

vec3 faceDirection(vec2 st) {
  float s = st.x, t = st.y;
  if (uFace == 0) return vec3(1.0, -t, -s);
  if (uFace == 1) return vec3(-1.0, -t, s);
  if (uFace == 2) return vec3(s, 1.0, t);
  if (uFace == 3) return vec3(s, -1.0, -t);
  if (uFace == 4) return vec3(s, -t, 1.0);
  return vec3(-s, -t, -1.0);
}

vec3 radiance(vec3 d) {
  if (uSource == 1) {
    vec2 uv = vec2(atan(d.z, d.x) / (2.0 * PI) + 0.5, asin(clamp(d.y, -1.0, 1.0)) / PI + 0.5);
    return textureLod(uEquirect, uv, 0.0).rgb;
  }
  return roomRadiance(d);
}

float radicalInverse(int i) {
  uint b = uint(i);
  b = (b << 16u) | (b >> 16u);
  b = ((b & 0x55555555u) << 1u) | ((b & 0xAAAAAAAAu) >> 1u);
  b = ((b & 0x33333333u) << 2u) | ((b & 0xCCCCCCCCu) >> 2u);
  b = ((b & 0x0F0F0F0Fu) << 4u) | ((b & 0xF0F0F0F0u) >> 4u);
  b = ((b & 0x00FF00FFu) << 8u) | ((b & 0xFF00FF00u) >> 8u);
  return float(b) * 2.3283064365386963e-10;
}

void main() {
  vec2 st = gl_FragCoord.xy / uSize * 2.0 - 1.0;
  vec3 n = normalize(faceDirection(st));
  vec3 up = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 tx = normalize(cross(up, n));
  vec3 ty = cross(n, tx);
  float a = uRoughness * uRoughness;
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  // GGX importance samples around the texel's direction, with view = normal.
  for (int i = 0; i < SAMPLES; ++i) {
    vec2 xi = vec2(float(i) / float(SAMPLES), radicalInverse(i));
    float phi = 2.0 * PI * xi.x;
    float cosT = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    float sinT = sqrt(1.0 - cosT * cosT);
    vec3 h = tx * (sinT * cos(phi)) + ty * (sinT * sin(phi)) + n * cosT;
    vec3 l = 2.0 * dot(n, h) * h - n;
    float nl = dot(n, l);
    if (nl > 0.0) {
      sum += radiance(l) * nl;
      weight += nl;
    }
  }
  outColor = vec4(sum / max(weight, 1e-4), 1.0);
}
