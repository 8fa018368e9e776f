
uniform float uP_petals;
uniform float uP_zoom;
uniform float uP_lattice;

vec3 scene(vec2 p) {
  float t = uTime;
  p *= uP_zoom;
  float r = length(p);
  float a = atan(p.y, p.x);
  float cr = cos(0.02 * t);
  float sr = sin(0.02 * t);
  vec2 q = vec2(cr * p.x - sr * p.y, sr * p.x + cr * p.y);
  float g = (cos(16.0 * q.x) + cos(16.0 * dot(q, vec2(-0.5, 0.866)))
           + cos(16.0 * dot(q, vec2(-0.5, -0.866)))) / 3.0;
  vec3 col = pal(0.5) * (pow(max(0.0, g), 10.0) * (0.10 + 0.45 * uBass)
                       + 0.05 * pow(1.0 - abs(g), 14.0))
           * uP_lattice * (1.0 - smoothstep(0.2, 0.95, r));
  // spin = t * (0.25 + 0.9 energy)
  float spin = 0.25 * t + 0.9 * uEnergyTime;
  for (int i = 0; i < 16; i++) {
    float fi = float(i);
    float amp = uVAmp[i];
    float fla = uVFlash[i];
    float radius = 0.085 + 0.052 * fi * (1.0 + 0.06 * uEnergy);
    float width = 0.0045 + 0.012 * amp + 0.008 * fla;
    float rr = (r - radius) / width;
    float ring = exp(-rr * rr);
    float dir = mod(fi, 2.0) < 0.5 ? 1.0 : -1.0;
    float phi = uP_petals * a + dir * spin + 0.7 * fi;
    float pet = 0.45 + 0.55 * cos(phi);
    float vertices = pow(max(0.0, cos(phi)), 24.0);
    vec3 c = uVPal[i] * (0.5 + 0.5 * uVTonal[i]);
    col += c * ring * pet * (0.18 + 1.5 * amp + 1.6 * fla)
         + mix(c, vec3(1.0), 0.5) * ring * vertices * fla * 2.2;
  }
  float sd = r / (0.045 + 0.03 * uBass + 0.02 * uOnset);
  col += exp(-sd * sd) * mix(pal(0.5), vec3(1.0), 0.35) * (0.5 + 1.2 * uBass + 1.4 * uOnset);
  col *= (0.75 + 0.45 * uIntensity + 0.15 * uBuild) * (1.0 - smoothstep(0.75, 1.25, r));
  return col;
}
