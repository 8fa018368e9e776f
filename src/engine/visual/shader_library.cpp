// The shader scenes. Sections: the preamble, the nine scenes, the table and lookup.
//
// Conventions inside the GLSL: p runs over about +-0.5 vertically with y up and is widened by
// the aspect ratio; t is uTime. The scenes are GLSL ES 3.00, so voice arrays may be indexed
// with computed indices: a scene whose voices sit at known places loops over the few voices
// near the pixel instead of all sixteen, because software rasterisers run both sides of a
// per-pixel branch and a skipped voice would cost as much as a drawn one. smoothstep is only
// ever called with rising edges (falling ones are undefined): a falling step is written
// 1 - smoothstep(lo, hi, x).
#include "engine/visual/shader_library.h"

#include "platform/gpu/program.h"

namespace velqa::visual {

const char* const& SHADER_VERT = platform::gpu::FULLSCREEN_VERT_300;

const std::array<const char*, 14> SHADER_UNIFORMS = {
    "uResolution", "uTime", "uEnergy", "uBass", "uBright",   "uBuild", "uOnset",
    "uIntensity",  "uRich", "uPan",    "uHue",  "uHueRange", "uSat",   "uLight"};

const std::array<const char*, 4> SHADER_VOICE_UNIFORMS = {"uVAmp", "uVPan", "uVTonal",
                                                          "uVFlash"};

const std::array<const char*, 3> SHADER_CLOCK_UNIFORMS = {"uEnergyTime", "uIntensityTime",
                                                          "uVAmpTime"};

// ---- The preamble ----

const char* const SHADER_PREAMBLE = R"GLSL(#version 300 es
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
)GLSL";

// ---- The scenes ----

namespace {

// Organic rock walls rushing toward the viewer, rings of light travelling down, beams that
// flare on hits, and depth fog that lifts as the music builds.
constexpr ShaderParam TUNNEL_PARAMS[] = {
    {"speed", 1, 0.2, 3}, {"twist", 1, 0, 4}, {"detail", 1, 0.4, 3}};
constexpr const char* TUNNEL_SRC = R"GLSL(
uniform float uP_speed;
uniform float uP_twist;
uniform float uP_detail;

// Walks 0..1 and back over each two units: the hue travels down the tunnel without jumping
// from one end of the world's range to the other.
float walk(float x) {
  return 1.0 - abs(1.0 - 2.0 * fract(0.5 * x));
}

vec3 scene(vec2 p) {
  float t = uTime;
  float a = atan(p.y, p.x);
  float r = max(length(p), 0.0001);
  // travel = t * s, with s = speed * (0.4 + 1.6 energy + 0.5 intensity).
  float travel = uP_speed * (0.4 * t + 1.6 * uEnergyTime + 0.5 * uIntensityTime);
  float z = 0.35 / r + travel;
  float ang = a + 0.18 * z * uP_twist + 1.2 * uPan;
  vec2 wall = vec2(1.9099 * ang, 0.5 * z);
  // The wall's noise is joined to its copy one turn round over the last tenth of the circle,
  // so the texture meets itself where the angle wraps instead of showing a seam.
  float join = smoothstep(0.9, 1.0, (a + 3.14159265) / 6.28318531);
  vec2 turn = vec2(1.9099 * 6.28318531 * uP_detail, 0.0);
  vec2 wt = wall * uP_detail;
  float tex = fbm(wt);
  if (join > 0.0) tex = mix(tex, fbm(wt - turn), join);
  vec2 wr = 2.7 * uP_detail * wall + tex;
  float ridges = fbm(wr);
  if (join > 0.0) ridges = mix(ridges, fbm(wr - 2.7 * turn), join);
  float rings = pow(0.5 + 0.5 * sin(3.1416 * z - 2.0 * travel), 3.0 + 6.0 * (1.0 - uBass));
  float beams = pow(abs(sin(3.0 * ang)), 8.0) * (0.2 + 1.4 * uOnset);
  float fog = exp(-0.45 / max(r, 0.02) * (0.8 - 0.35 * uBuild));
  vec3 col = pal(walk(0.06 * z + 0.3 * tex)) * (0.55 * tex + 0.45 * ridges)
           + pal(walk(0.06 * z + 0.5)) * rings * (0.5 + 1.2 * uBass)
           + 0.4 * beams * vec3(1.0);
  col *= fog * (0.55 + 0.8 * uEnergy + 0.5 * uOnset);
  col += pal(0.5) * exp(-9.0 * r) * (0.4 + 0.8 * uIntensity);
  return col;
}
)GLSL";

// A double domain warp of flowing liquid sheets.
constexpr ShaderParam SILK_PARAMS[] = {
    {"scale", 2.6, 1, 6}, {"warp", 1.8, 0.3, 4}, {"flow", 1, 0.2, 3}};
constexpr const char* SILK_SRC = R"GLSL(
uniform float uP_scale;
uniform float uP_warp;
uniform float uP_flow;

vec3 scene(vec2 p) {
  // tau = t * flow * (0.12 + 0.35 energy)
  float tau = uP_flow * (0.12 * uTime + 0.35 * uEnergyTime);
  vec2 q = uP_scale * p;
  vec2 w1 = vec2(fbm(q + vec2(0.0, tau)), fbm(q + vec2(5.2, 1.3 * tau)));
  vec2 w2 = vec2(fbm(q + uP_warp * w1 + vec2(1.7, 9.2)),
                 fbm(q + uP_warp * w1 + vec2(8.3 + 0.6 * tau, 2.8)));
  float v = fbm(q + uP_warp * w2);
  float sheen = 1.6 * v * v;
  float bands = 0.5 + 0.5 * sin(9.0 * v + 2.0 * tau + 2.0 * uPan);
  vec3 col = pal(fract(0.9 * v + 0.2 * w1.x)) * (0.22 + sheen)
           + pal(fract(v + 0.45)) * bands * 0.25 * (0.5 + uBright);
  col *= (0.5 + 0.75 * uIntensity + 0.25 * uOnset) * (1.0 - 0.45 * smoothstep(0.25, 0.95, dot(p, p)));
  return col;
}
)GLSL";

// A night drive: sky with moon and stars, three parallax skylines with lit windows, a neon
// sign per voice reflected on the wet road, a hilly perspective road and oncoming cars.
constexpr ShaderParam CITYRIDE_PARAMS[] = {
    {"speed", 1, 0.2, 3}, {"hills", 1, 0, 2}, {"neon", 1, 0, 2}};
constexpr const char* CITYRIDE_SRC = R"GLSL(
uniform float uP_speed;
uniform float uP_hills;
uniform float uP_neon;

vec3 scene(vec2 p) {
  float t = uTime;
  // drive = t * speed * (0.6 + 1.4 energy)
  float drive = uP_speed * (0.6 * t + 1.4 * uEnergyTime);
  float hor = uP_hills * (0.05 * sin(0.16 * drive) + 0.035 * sin(0.071 * drive + 1.7));
  float skyM = smoothstep(hor, hor + 0.04, p.y);
  float roadM = 1.0 - skyM;

  // Sky: horizon glow, stars, moon.
  vec3 col = pal(0.62) * 0.12 * exp(-6.0 * (p.y - hor)) * skyM;
  col += vec3(0.7 * specks(60.0 * p, 14.0) * skyM);
  vec2 dm = p - vec2(0.55, 0.34 + hor);
  col += mix(pal(0.8), vec3(1.0), 0.5) * 0.5 * exp(-160.0 * dot(dm, dm)) * skyM;

  // Skylines, far to near; the nearest has windows.
  for (int L = 0; L < 3; L++) {
    float fl = float(L);
    float xx = p.x * (1.0 + 0.7 * fl) + drive * (0.05 + 0.1 * fl);
    float cell = floor(xx * (4.0 + 3.0 * fl));
    float h1 = hash21(vec2(cell, 7.0 * fl));
    float top = hor + (0.06 + 0.26 * h1) * (1.0 - 0.16 * fl);
    float inside = step(p.y, top) * skyM;
    col = mix(col, pal(0.55) * (0.04 + 0.04 * fl), inside * (0.85 - 0.18 * fl));
    if (L == 2) {
      vec2 wc = vec2(26.0 * xx, 30.0 * (p.y - hor));
      vec2 wf = fract(wc);
      float win = smoothstep(0.2, 0.35, wf.x) * (1.0 - smoothstep(0.7, 0.85, wf.x))
                * smoothstep(0.25, 0.4, wf.y) * (1.0 - smoothstep(0.75, 0.9, wf.y));
      float wh = hash21(floor(wc) + cell);
      float lit = step(0.55, wh);
      float hot = step(0.85, wh);
      col += pal(0.12) * win * inside * lit * (0.25 + 0.45 * wh)
           * (0.5 + 0.5 * uEnergy + 0.4 * uOnset * hot);
    }
  }

  // A neon sign per voice, and its reflection on the road.
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    if (amp < 0.012 && fla < 0.02) continue;
    float fi = float(i);
    float hh = hash21(vec2(fi, 11.3));
    vec2 c = vec2(0.78 * uVPan[i], hor + 0.05 + 0.17 * hh);
    vec2 d = p - c;
    d.x *= 1.6 + 1.6 * hh;
    float glow = exp(-dot(d, d) * (900.0 - 350.0 * amp));
    float flicker = 0.75 + 0.25 * sin(t * (6.0 + 9.0 * hh) + fi);
    vec3 nc = pal(fi / 16.0) * (0.6 + 0.4 * uVTonal[i]);
    col += nc * glow * uP_neon * flicker * (0.35 + 1.1 * amp + 1.3 * fla) * skyM;
    vec2 rd = vec2((p.x - c.x) * 1.3, 2.0 * hor - p.y - c.y);
    col += nc * exp(-320.0 * rd.x * rd.x) * exp(-9.0 * abs(rd.y)) * uP_neon
         * (0.12 + 0.35 * amp + 0.4 * fla) * roadM;
  }

  // The road: surface, centre dashes, edge lines.
  float vp = 0.18 * sin(0.09 * drive) * uP_hills;
  float depth = max(hor - p.y, 0.001);
  float u = (p.x - vp * smoothstep(0.0, 0.35, depth)) / depth;
  float inRoad = (1.0 - smoothstep(0.42, 0.5, abs(u))) * roadM;
  col = mix(col, 0.03 * pal(0.5), 0.8 * inRoad);
  float dash = (1.0 - smoothstep(0.0, 0.02, abs(u))) * step(0.5, fract(0.35 / depth + 1.2 * drive));
  col += pal(0.15) * (0.5 + 0.5 * uEnergy) * dash * inRoad;
  float e = 26.0 * (abs(u) - 0.46);
  col += pal(0.85) * (0.25 + 0.45 * uBass) * exp(-e * e) * roadM;

  // Oncoming headlights: each comes up from the horizon, growing and brightening.
  for (int k = 0; k < 3; k++) {
    float fc = float(k);
    float cz = fract(0.22 * drive + 0.37 * fc);
    float cd = mix(0.015, 0.4, cz);
    vec2 pos = vec2(vp + (0.3 - 0.12 * fc) * cd / 0.4, hor - cd);
    vec2 dd = p - pos;
    col += vec3(1.0, 0.95, 0.8) * exp(-dot(dd, dd) * (3000.0 * (1.0 - cz) + 600.0)) * roadM
         * (0.3 + 0.7 * cz);
  }
  return col;
}
)GLSL";

// The orchestral scene: a bowed filament per voice at its register height, a stage-light shaft
// at its pan firing on its onsets, hall dust thickening with richness.
constexpr ShaderParam SYMPHONY_PARAMS[] = {
    {"drape", 1, 0.4, 2}, {"shafts", 1, 0, 2}, {"dust", 1, 0, 2}};
constexpr const char* SYMPHONY_SRC = R"GLSL(
uniform float uP_drape;
uniform float uP_shafts;
uniform float uP_dust;

vec3 scene(vec2 p) {
  float t = uTime;
  float depth = 0.55 + 0.45 * uRich;
  vec3 col = vec3(0.0);
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    if (amp < 0.01 && fla < 0.015) continue;
    float fi = float(i);
    float reg = -0.36 + 0.72 * fi / 15.0;
    float sway = uP_drape * (0.018 + 0.075 * amp);
    float y = reg + sway * sin(p.x * (2.2 + 0.35 * fi) + t * (0.5 + 0.11 * fi) + 1.7 * fi)
            + 0.45 * sway * sin(p.x * (5.1 + 0.21 * fi) - t * (0.8 + 0.07 * fi));
    float d = p.y - y;
    float wc = 0.0016 + 0.0035 * amp;
    float core = exp(-d * d / (2.0 * wc * wc)) * (0.4 + 1.1 * amp + 0.9 * fla);
    float halo = exp(-d * d / 0.0035) * (0.10 + 0.22 * amp) * depth;
    vec3 c = pal(fi / 16.0) * (0.6 + 0.4 * uVTonal[i]);
    col += c * (core + halo);
    float sx = p.x - 0.8 * uVPan[i];
    col += mix(c, vec3(1.0), 0.35) * exp(-sx * sx / 0.0018) * (1.0 - smoothstep(-0.4, 0.5, p.y))
         * fla * uP_shafts * 0.5;
  }
  col += pal(0.6) * specks(34.0 * p + vec2(0.25 * t, -0.5 * t), 8.0) * uP_dust
       * (0.15 + 0.85 * uRich) * 1.4;
  float sw = 4.0 * (p.y + 0.42);
  col += pal(0.35) * exp(-sw * sw) * (0.06 + 0.22 * uBass) * (0.5 + 0.7 * uRich);
  col *= 1.0 - 0.35 * smoothstep(0.15, 0.55, p.y);
  return col;
}
)GLSL";

// A weeping willow under a moon: a luminous strand per voice swaying in the wind, glints that
// race down a strand on its onsets, fireflies thickening with richness.
constexpr ShaderParam WILLOW_PARAMS[] = {
    {"wind", 1, 0, 2.5}, {"droop", 1, 0.4, 1.8}, {"glow", 1, 0, 2}};
constexpr const char* WILLOW_SRC = R"GLSL(
uniform float uP_wind;
uniform float uP_droop;
uniform float uP_glow;

vec3 scene(vec2 p) {
  float t = uTime;
  vec2 crown = vec2(-0.12, 0.27);
  vec2 dm = p - vec2(0.52, 0.30);
  vec3 col = mix(pal(0.85), vec3(1.0), 0.55) * 0.55 * exp(-150.0 * dot(dm, dm));
  col += pal(0.7) * 0.04 * (1.0 - smoothstep(-0.45, 0.5, p.y));
  float gl = 7.0 * (p.y + 0.40);
  col += pal(0.3) * exp(-gl * gl) * (0.06 + 0.10 * uBass);

  float wind = uP_wind * (0.3 + 0.8 * uEnergy + 1.6 * max(0.0, uBuild - 0.5));
  float dy = crown.y - p.y;
  // The strands fade in over a short reach above the crown, so the canopy has a soft top.
  float mask = smoothstep(-0.46, -0.38, p.y) * (1.0 - smoothstep(0.0, 0.06, -dy));
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    if (amp < 0.01 && fla < 0.015) continue;
    float fi = float(i);
    float h = hash21(vec2(fi, 3.7));
    float fan = 2.0 * h - 1.0;
    float sway = sin(t * (0.7 + h) + dy * (3.0 + 2.0 * h)) * wind * (0.04 + 0.10 * dy);
    float x = crown.x + fan * (0.08 + 0.45 * dy * uP_droop) + sway + 0.18 * uVPan[i];
    float d = p.x - x;
    float ws = 0.0035 + 0.004 * amp;
    float strand = exp(-d * d / (2.0 * ws * ws)) * mask;
    float leaves = 0.55 + 0.45 * sin(p.y * (55.0 + 35.0 * h) + 2.0 * fi);
    float gy = crown.y - 0.65 * fract(0.9 * t + h);
    float gg = 25.0 * (p.y - gy);
    float glint = exp(-gg * gg) * 1.6 * fla;
    vec3 c = pal(fi / 16.0) * (0.5 + 0.5 * uVTonal[i]);
    col += c * strand * leaves * (0.3 + amp + 0.5 * fla)
         + mix(c, vec3(1.0), 0.3) * strand * glint
         + c * exp(-d * d / 0.004) * mask * (0.05 + 0.10 * amp);
  }

  // The trunk, leaning, with a moonlit rim.
  float ty = smoothstep(-0.44, -0.40, p.y) * (1.0 - smoothstep(crown.y - 0.03, crown.y + 0.03, p.y));
  float lean = 0.08 * (p.y - crown.y);
  float tk = 26.0 * (p.x - crown.x + lean);
  col = mix(col, 0.05 * pal(0.2), 0.8 * exp(-tk * tk) * ty);
  float rk = 60.0 * (p.x - crown.x + lean - 0.022);
  col += pal(0.8) * exp(-rk * rk) * ty * 0.10;

  col += pal(0.45) * specks(28.0 * p + vec2(0.3 * t, -0.2 * t), 9.0) * uP_glow
       * (0.2 + 0.9 * uRich) * 1.3;
  return col;
}
)GLSL";

// A light monolith per voice at its pan on a reflective floor; its height breathes with the
// voice's level and an onset sends a bright packet up the tower.
constexpr ShaderParam SPIRES_PARAMS[] = {
    {"spread", 0.75, 0.3, 1}, {"girth", 1, 0.5, 2}, {"reflect", 0.45, 0, 1}};
constexpr const char* SPIRES_SRC = R"GLSL(
uniform float uP_spread;
uniform float uP_girth;
uniform float uP_reflect;

vec3 scene(vec2 p) {
  float t = uTime;
  float fy = -0.34;
  vec2 q = aboveFloor(p, fy);
  vec3 col = pal(0.65) * (0.05 + 0.06 * smoothstep(fy, 0.5, q.y))
           * (0.6 + 0.4 * fbm(1.5 * q + vec2(0.02 * t, 0.0)));
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    if (amp < 0.012 && fla < 0.02) continue;
    float fi = float(i);
    float x = uVPan[i] * uP_spread;
    float top = fy + 0.04 + 0.62 * amp * (1.0 + 0.25 * fla);
    float w = uP_girth * (0.010 + 0.014 * amp);
    float horiz = exp(-(q.x - x) * (q.x - x) / (2.0 * w * w));
    float vert = smoothstep(fy - 0.005, fy + 0.01, q.y) * (1.0 - smoothstep(top - 0.015, top + 0.015, q.y));
    float body = horiz * vert;
    float bands = 0.75 + 0.25 * sin(90.0 * q.y + 7.0 * fi);
    float pk = 30.0 * (q.y - mix(fy, top, fract(1.8 * t + 0.13 * fi)));
    float packet = exp(-pk * pk) * 1.8 * fla;
    float ck = 38.0 * (q.y - top);
    float cap = exp(-ck * ck) * horiz * (0.5 + fla);
    vec3 c = pal(fi / 16.0) * (0.55 + 0.45 * uVTonal[i]);
    col += c * body * bands * (0.35 + 0.85 * amp + 0.6 * fla) + c * packet * body
         + mix(c, vec3(1.0), 0.4) * cap;
  }
  float hz = 60.0 * (p.y - fy);
  col += pal(0.5) * exp(-hz * hz) * (0.25 + 0.5 * uBass);
  return reflectBelow(col, p, fy, uP_reflect, 6.0, vec2(8.0, 30.0), 0.5 * t);
}
)GLSL";

// Sixteen gas burners on a dark floor: a spectrum bar chart in which every bar is a flame,
// bass on the left. Every burner keeps a blue pilot light so the line always reads.
constexpr ShaderParam BURNERS_PARAMS[] = {
    {"spread", 0.8, 0.3, 1}, {"lick", 1, 0.2, 2}, {"reflect", 0.5, 0, 1}};
constexpr const char* BURNERS_SRC = R"GLSL(
uniform float uP_spread;
uniform float uP_lick;
uniform float uP_reflect;

vec3 scene(vec2 p) {
  float t = uTime;
  float fy = -0.30;
  vec2 q = aboveFloor(p, fy);
  vec3 col = pal(0.55) * 0.05 * fbm(q * vec2(1.2, 2.2) + vec2(0.03 * t, -0.06 * t))
           * (1.0 - 0.8 * smoothstep(fy, 0.45, q.y));
  col += pal(0.85) * exp(-9.0 * abs(q.y - fy)) * (0.08 + 0.30 * uBass);

  // The rail the burners sit on, with a rim light.
  float halfLen = (15.5 / 16.0) * uP_spread + 0.03;
  float onRail = 1.0 - smoothstep(halfLen, halfLen + 0.05, abs(q.x));
  float hr = q.y - fy;
  col += mix(pal(0.5), vec3(0.55), 0.6) * (0.45 + 0.25 * uBass)
       * smoothstep(-0.012, -0.006, hr) * (1.0 - smoothstep(0.006, 0.012, hr)) * onRail;
  float rl = 220.0 * (hr - 0.010);
  col += vec3(0.9) * exp(-rl * rl) * onRail * 0.22;

  vec3 hot = vec3(1.0, 0.92, 0.72);
  float h = q.y - fy;
  // Only burners within 0.13 of the pixel can light it: walk just those.
  float reach = 0.13 * 8.0 / uP_spread;
  float at = 8.0 * q.x / uP_spread + 7.5;
  int first = int(clamp(ceil(at - reach), 0.0, 16.0));
  int last = int(clamp(floor(at + reach), -1.0, 15.0));
  for (int i = first; i <= last; i++) {
    float fi = float(i);
    float dx = q.x - ((fi + 0.5) / 16.0 - 0.5) * 2.0 * uP_spread;
    if (abs(dx) > 0.13) continue;
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    float ton = uVTonal[i];
    vec3 pc = pal(fi / 16.0);
    col += mix(pc, vec3(0.8), 0.55) * 0.5 * exp(-12000.0 * dx * dx)
         * smoothstep(-0.002, 0.003, h) * (1.0 - smoothstep(0.010, 0.018, h));
    float drive = pow(amp, 0.7);
    float H = 0.022 + 0.62 * drive * (1.0 + 0.6 * fla);
    if (h > -0.01 && h < H + 0.06) {
      float u = clamp(h / max(H, 0.001), 0.0, 1.0);
      float rage = uP_lick * (1.4 - 0.8 * ton);
      // The rising phase is t * (3.6 + 4.5 amp), integrated per voice.
      float rise = 3.6 * t + 4.5 * uVAmpTime[i];
      float wob = vnoise(vec2(9.1 * fi + 10.0 * dx, 6.0 * h - rise)) - 0.5
                + 0.6 * (vnoise(vec2(3.7 * fi + 24.0 * dx, 14.0 * h - 8.0 * t)) - 0.5);
      float bend = wob * rage * (0.012 + 0.075 * u * u);
      float w = (0.014 + 0.034 * drive) * (1.0 - 0.55 * u) * (1.0 + 0.35 * wob * rage);
      float ob = (dx + bend) / max(w, 0.001);
      float outer = exp(-ob * ob);
      float tip = 1.0 - smoothstep(0.66 + 0.26 * wob, 0.94, u);
      float body = outer * smoothstep(-0.004, 0.012, h) * tip;
      float ib = (dx + 0.55 * bend) / max(0.34 * w, 0.001);
      float inner = exp(-ib * ib) * (1.0 - smoothstep(0.30, 0.78, u)) * smoothstep(-0.002, 0.010, h);
      vec3 flame = mix(pc, hot, 0.6 * pow(1.0 - u, 2.2));
      flame = mix(flame, vec3(0.45, 0.62, 1.35), 0.4 * ton * (1.0 - u));
      flame *= 0.88 + 0.24 * sin(3.0 * t + 1.7 * fi);
      flame = mix(0.3 * flame, flame, tip);
      col += flame * body * (0.30 + 1.1 * drive + 1.1 * fla)
           + hot * inner * (0.20 + 1.4 * drive + 1.5 * fla);
      col += flame * pow(vnoise(vec2(17.0 * fi + 60.0 * dx, 26.0 * h - 3.2 * t)), 9.0) * 1.4 * fla
           * smoothstep(0.45, 0.95, u);
    }
    float pdx = dx / 0.009;
    float pdh = (h - 0.012) / 0.018;
    col += vec3(0.25, 0.45, 1.0) * exp(-pdx * pdx) * exp(-pdh * pdh) * (0.20 + 0.8 * amp);
  }
  return reflectBelow(col, p, fy, uP_reflect, 7.0, vec2(9.0, 34.0), 0.6 * t);
}
)GLSL";

// Sixteen concentric rings, one per voice, over a flower-of-life lattice pulsing with the
// bass; a seed circle beats at the heart.
constexpr ShaderParam MANDALA_PARAMS[] = {
    {"petals", 8, 5, 14}, {"zoom", 1, 0.6, 1.8}, {"lattice", 1, 0, 2}};
constexpr const char* MANDALA_SRC = R"GLSL(
uniform float uP_petals;
uniform float uP_zoom;
uniform float uP_lattice;

vec3 scene(vec2 p) {
  float t = uTime;
  p *= uP_zoom;
  float r = length(p);
  float a = atan(p.y, p.x);
  float cr = cos(0.02 * t);
  float sr = sin(0.02 * t);
  vec2 q = vec2(cr * p.x - sr * p.y, sr * p.x + cr * p.y);
  float g = (cos(16.0 * q.x) + cos(16.0 * dot(q, vec2(-0.5, 0.866)))
           + cos(16.0 * dot(q, vec2(-0.5, -0.866)))) / 3.0;
  vec3 col = pal(0.5) * (pow(max(0.0, g), 10.0) * (0.10 + 0.45 * uBass)
                       + 0.05 * pow(1.0 - abs(g), 14.0))
           * uP_lattice * (1.0 - smoothstep(0.2, 0.95, r));
  // spin = t * (0.25 + 0.9 energy)
  float spin = 0.25 * t + 0.9 * uEnergyTime;
  for (int i = 0; i < 16; i++) {
    float fi = float(i);
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    float radius = 0.085 + 0.052 * fi * (1.0 + 0.06 * uEnergy);
    float width = 0.0045 + 0.012 * amp + 0.008 * fla;
    float rr = (r - radius) / width;
    float ring = exp(-rr * rr);
    float dir = mod(fi, 2.0) < 0.5 ? 1.0 : -1.0;
    float phi = uP_petals * a + dir * spin + 0.7 * fi;
    float pet = 0.45 + 0.55 * cos(phi);
    float vertices = pow(max(0.0, cos(phi)), 24.0);
    vec3 c = pal(fi / 16.0) * (0.5 + 0.5 * uVTonal[i]);
    col += c * ring * pet * (0.18 + 1.5 * amp + 1.6 * fla)
         + mix(c, vec3(1.0), 0.5) * ring * vertices * fla * 2.2;
  }
  float sd = r / (0.045 + 0.03 * uBass + 0.02 * uOnset);
  col += exp(-sd * sd) * mix(pal(0.5), vec3(1.0), 0.35) * (0.5 + 1.2 * uBass + 1.4 * uOnset);
  col *= (0.75 + 0.45 * uIntensity + 0.15 * uBuild) * (1.0 - smoothstep(0.75, 1.25, r));
  return col;
}
)GLSL";

// Crystalline facets folded into mirrored wedges, pulsing radially with the bass and
// sparkling on hits.
constexpr ShaderParam KALEIDO_PARAMS[] = {{"segments", 6, 3, 12}, {"zoom", 1, 0.5, 2.5}};
constexpr const char* KALEIDO_SRC = R"GLSL(
uniform float uP_segments;
uniform float uP_zoom;

vec3 scene(vec2 p) {
  float t = uTime;
  p *= uP_zoom;
  float n = max(2.0, floor(uP_segments + 0.5));
  float wedge = 6.2831853 / n;
  float r = length(p);
  float a = abs(mod(atan(p.y, p.x) + 0.05 * t, wedge) - wedge / 2.0);
  vec2 q = r * vec2(cos(a), sin(a));
  // tau = t * (0.18 + 0.5 energy)
  float tau = 0.18 * t + 0.5 * uEnergyTime;
  float fa = fbm(3.0 * q + vec2(tau, -0.7 * tau));
  float fb = fbm(6.0 * q - vec2(0.5 * tau, tau));
  float facets = smoothstep(0.35, 0.65, fa) * (0.6 + 0.4 * sin(14.0 * r - 3.0 * tau + 6.0 * uBass));
  float edges = pow(smoothstep(0.45, 0.5, abs(fract(6.0 * fa) - 0.5)), 0.5);
  vec3 col = pal(fract(0.6 * fa + 0.25 * r)) * facets
           + 0.35 * pal(fract(fb + 0.3)) * (1.0 - edges)
           + vec3(1.0) * pow(fb, 8.0) * (2.2 * uOnset + 0.3 * uIntensity);
  col *= (0.5 + 0.7 * uIntensity) * (1.0 - 0.4 * smoothstep(0.4, 1.2, r));
  return col;
}
)GLSL";

}  // namespace

// ---- The table ----

constinit const std::array<ShaderScene, 9> SHADERS = {{
    {"tunnel", "Tunnel", TUNNEL_PARAMS, TUNNEL_SRC},
    {"silk", "Silk", SILK_PARAMS, SILK_SRC},
    {"cityride", "City Ride", CITYRIDE_PARAMS, CITYRIDE_SRC},
    {"symphony", "Symphony", SYMPHONY_PARAMS, SYMPHONY_SRC},
    {"willow", "Willow", WILLOW_PARAMS, WILLOW_SRC},
    {"spires", "Spires", SPIRES_PARAMS, SPIRES_SRC},
    {"burners", "Burners", BURNERS_PARAMS, BURNERS_SRC},
    {"mandala", "Mandala", MANDALA_PARAMS, MANDALA_SRC},
    {"kaleido", "Kaleidoscope", KALEIDO_PARAMS, KALEIDO_SRC},
}};

const ShaderScene& getShader(const std::optional<std::string>& id) {
  if (id) {
    for (const ShaderScene& s : SHADERS) {
      if (*id == s.id) return s;
    }
  }
  return SHADERS.front();
}

}  // namespace velqa::visual
