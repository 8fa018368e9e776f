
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
    vec3 c = uVPal[i] * (0.55 + 0.45 * uVTonal[i]);
    col += c * body * bands * (0.35 + 0.85 * amp + 0.6 * fla) + c * packet * body
         + mix(c, vec3(1.0), 0.4) * cap;
  }
  float hz = 60.0 * (p.y - fy);
  col += pal(0.5) * exp(-hz * hz) * (0.25 + 0.5 * uBass);
  return reflectBelow(col, p, fy, uP_reflect, 6.0, vec2(8.0, 30.0), 0.5 * t);
}
