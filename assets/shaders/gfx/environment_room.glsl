
vec3 roomRadiance(vec3 d) {
  vec3 lo = vec3(-5.0, -1.5, -5.0), hi = vec3(5.0, 4.5, 5.0);
  vec3 inv = 1.0 / max(abs(d), vec3(1e-6)) * sign(d + vec3(1e-9));
  vec3 tFar = max(hi * inv, lo * inv);
  float t = min(tFar.x, min(tFar.y, tFar.z));
  vec3 p = d * t;
  vec3 c;
  if (t == tFar.y) {
    c = d.y > 0.0 ? vec3(@CEILING@) : vec3(@FLOOR_R@, @FLOOR_G@, @FLOOR_B@);
    if (d.y > 0.0 && abs(p.x) < 2.2 && abs(p.z) < 2.2) c = vec3(5.0);
  } else if (t == tFar.x) {
    c = vec3(@WALL@);
    if (d.x < 0.0 && p.y > 0.4 && p.y < 3.6 && abs(p.z) < 1.6) c = vec3(3.2, 3.05, 2.85);
    if (d.x > 0.0 && p.y > 0.0 && p.y < 2.6 && p.z > -3.2 && p.z < -0.4) c = vec3(1.9, 2.0, 2.15);
  } else {
    c = vec3(@WALL@);
    if (d.z < 0.0 && p.y > 2.4 && p.y < 3.1 && abs(p.x) < 4.0) c = vec3(2.6);
    if (d.z > 0.0 && p.y > 1.0 && p.y < 3.0 && p.x > -1.0 && p.x < 2.0) c = vec3(1.6);
  }
  return c;
}
