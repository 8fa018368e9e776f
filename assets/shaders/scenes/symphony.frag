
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
