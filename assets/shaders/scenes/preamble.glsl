#version 300 es
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif

in vec2 vUv;
out vec4 fragColour;

uniform vec2 uResolution;
uniform float uTime;
uniform float uEnergy;
uniform float uBass;
uniform float uBright;
uniform float uBuild;
uniform float uOnset;
uniform float uIntensity;
uniform float uRich;
uniform float uPan;
uniform float uHue;
uniform float uHueRange;
uniform float uSat;
uniform float uLight;
uniform float uVAmp[16];
uniform float uVPan[16];
uniform float uVTonal[16];
uniform float uVFlash[16];
uniform float uEnergyTime;
uniform float uIntensityTime;
uniform float uVAmpTime[16];
// pal(i / 16.0) of voice i, worked out once a frame on the CPU.
uniform vec3 uVPal[16];

vec3 hsl2rgb(float h, float s, float l) {
  vec3 rgb = clamp(abs(mod(h * 6.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
  return l + s * (rgb - 0.5) * (1.0 - abs(2.0 * l - 1.0));
}

// t in 0..1 walks across the world's hue range.
vec3 pal(float t) {
  return hsl2rgb(fract(uHue + (t - 0.5) * uHueRange), uSat, uLight);
}

float hash21(vec2 p) {
  // Reduced to one period first: the clocks carry noise coordinates into the thousands within
  // minutes, where a 32-bit p * 456.21 has no fraction left and the noise would fall apart.
  p = mod(p, 289.0);
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}

float vnoise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  float a = hash21(i);
  float b = hash21(i + vec2(1.0, 0.0));
  float c = hash21(i + vec2(0.0, 1.0));
  float d = hash21(i + vec2(1.0, 1.0));
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

float fbm(vec2 p) {
  float v = 0.0;
  float a = 0.5;
  for (int k = 0; k < 5; k++) {
    v += a * vnoise(p);
    p = 2.03 * p + vec2(7.3, 11.7);
    a *= 0.55;
  }
  return v;
}

// Round specks on the noise lattice: one per cell at a jittered spot, as bright as the cell's
// hash to the power k. It stands in for vnoise(p)^k, whose high powers light up the lattice
// as squares, bars and streaks rather than points.
float specks(vec2 p, float k) {
  vec2 i = floor(p);
  vec2 d = fract(p) - 0.25 - 0.5 * vec2(hash21(i + 19.1), hash21(i + 47.7));
  return pow(hash21(i), k) * exp(-80.0 * dot(d, d));
}

// A mirror floor at height fy: a point below it sees the reflection of the point above.
vec2 aboveFloor(vec2 p, float fy) {
  return vec2(p.x, p.y < fy ? 2.0 * fy - p.y : p.y);
}

// Below the floor the picture is its reflection: dimmed by `strength`, fading with depth at
// rate `fade`, and rippled by noise of the given frequencies drifting by `flow`.
vec3 reflectBelow(vec3 col, vec2 p, float fy, float strength, float fade, vec2 ripple, float flow) {
  if (p.y >= fy) return col;
  return col * strength * exp(-fade * (fy - p.y))
       * (0.8 + 0.2 * fbm(vec2(ripple.x * p.x, ripple.y * p.y + flow)));
}

vec3 scene(vec2 p);

void main() {
  vec2 p = vUv - 0.5;
  p.x *= uResolution.x / max(1.0, uResolution.y);
  fragColour = vec4(clamp(scene(p), 0.0, 1.0), 1.0);
}
