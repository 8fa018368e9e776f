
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
