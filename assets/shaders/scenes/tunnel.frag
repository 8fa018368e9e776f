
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
