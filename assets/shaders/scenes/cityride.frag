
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
    vec3 nc = uVPal[i] * (0.6 + 0.4 * uVTonal[i]);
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
