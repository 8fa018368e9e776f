
uniform float uP_drape;
uniform float uP_shafts;
uniform float uP_dust;

vec3 scene(vec2 p) {
  float t = uTime;
  float depth = 0.55 + 0.45 * uRich;
  vec3 col = vec3(0.0);
  // Voice i's string hangs at -0.36 + 0.048 i and sways at most 1.45 times its sway (under
  // 0.093 of the drape) off it; its halo falls below a thousandth of its peak 0.16 away. So a
  // pixel walks only the strings that can reach its row.
  float reach = 1.45 * 0.093 * uP_drape + 0.16;
  int first = int(clamp(ceil((p.y - reach + 0.36) / 0.048), 0.0, 16.0));
  int last = int(clamp(floor((p.y + reach + 0.36) / 0.048), -1.0, 15.0));
  for (int i = first; i <= last; i++) {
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
    col += uVPal[i] * (0.6 + 0.4 * uVTonal[i]) * (core + halo);
  }
  // A voice's onset drops a shaft of light at its pan, as bright as its flash.
  float shaftFall = (1.0 - smoothstep(-0.4, 0.5, p.y)) * uP_shafts * 0.5;
  for (int i = 0; i < 16; i++) {
    float fla = uVFlash[i];
    vec3 c = uVPal[i] * (0.6 + 0.4 * uVTonal[i]);
    float sx = p.x - 0.8 * uVPan[i];
    col += mix(c, vec3(1.0), 0.35) * exp(-sx * sx / 0.0018) * shaftFall * fla;
  }
  col += pal(0.6) * specks(34.0 * p + vec2(0.25 * t, -0.5 * t), 8.0) * uP_dust
       * (0.15 + 0.85 * uRich) * 1.4;
  float sw = 4.0 * (p.y + 0.42);
  col += pal(0.35) * exp(-sw * sw) * (0.06 + 0.22 * uBass) * (0.5 + 0.7 * uRich);
  col *= 1.0 - 0.35 * smoothstep(0.15, 0.55, p.y);
  return col;
}
