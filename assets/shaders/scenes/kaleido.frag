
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
