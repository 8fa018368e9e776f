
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
    vec3 pc = uVPal[i];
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
