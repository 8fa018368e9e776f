
uniform float uP_wind;
uniform float uP_droop;
uniform float uP_glow;

// hash21(vec2(i, 3.7)) of every strand i: where it hangs in the fan and how it sways, fixed
// per strand, so read from a table rather than hashed again for every pixel.
const float STRAND_HASH[16] = float[16](0.362793, 0.986328, 0.878906, 0.003906, 0.079834, 0.489258,
                                        0.400146, 0.183105, 0.458008, 0.419678, 0.396973, 0.342285,
                                        0.474609, 0.174805, 0.149902, 0.303467);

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
  // Rows the strands never reach walk none of them.
  int strands = mask > 0.0 ? 16 : 0;
  for (int i = 0; i < strands; i++) {
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    if (amp < 0.01 && fla < 0.015) continue;
    float fi = float(i);
    float h = STRAND_HASH[i];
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
    vec3 c = uVPal[i] * (0.5 + 0.5 * uVTonal[i]);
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
