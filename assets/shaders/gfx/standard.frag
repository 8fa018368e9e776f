
precision highp sampler2DShadow;
in vec3 vViewPos;
in vec3 vNormal;
in vec2 vUv;
in vec4 vColor;
out vec4 outColor;
uniform vec3 uColor;
uniform float uOpacity;
uniform vec3 uEmissive;
uniform float uRoughness;
uniform float uMetalness;
uniform sampler2D uMap;
uniform float uMapPremultiplied;
uniform sampler2D uAlphaMap;
uniform sampler2D uEmissiveMap;
uniform sampler2D uBumpMap;
uniform float uBumpScale;
uniform sampler2D uRoughnessMap;
uniform vec3 uAmbient;
#ifdef HEMI_LIGHT
uniform vec3 uHemiSky;
uniform vec3 uHemiGround;
uniform vec3 uHemiUp;
#endif
#if NUM_DIR > 0
uniform vec3 uDirColor[NUM_DIR];
uniform vec3 uDirDirection[NUM_DIR];
#endif
#if NUM_POINT > 0
uniform vec3 uPointColor[NUM_POINT];
uniform vec3 uPointPosition[NUM_POINT];
uniform vec2 uPointRange[NUM_POINT];
#endif
uniform mediump samplerCube uEnv;
uniform float uEnvIntensity;
uniform float uEnvMaxLod;
#ifdef ENV_AMBIENT_CUBE
// The environment's roughest level averaged toward +x, -x, +y, -y, +z, -z (world space).
uniform vec3 uEnvAmbient[6];
vec3 envAmbient(vec3 d) {
  vec3 d2 = d * d;
  return d2.x * (d.x >= 0.0 ? uEnvAmbient[0] : uEnvAmbient[1]) +
         d2.y * (d.y >= 0.0 ? uEnvAmbient[2] : uEnvAmbient[3]) +
         d2.z * (d.z >= 0.0 ? uEnvAmbient[4] : uEnvAmbient[5]);
}
#endif
uniform mat3 uViewToWorld;
uniform vec3 uFogColor;
uniform float uFogDensity;
uniform float uTime;
#ifdef SHADOWS
in vec4 vShadowCoord;
uniform sampler2DShadow uShadowMap;
uniform float uShadowBias;
uniform vec2 uShadowTexel;
#endif
const float PI = 3.14159265359;

vec3 srgbDecode(vec3 c) {
  return mix(c * 0.0773993808, pow(c * 0.9478672986 + 0.0521327014, vec3(2.4)), step(0.04045, c));
}

#ifdef SHADOWS
float shadowFactor() {
  vec3 sc = vShadowCoord.xyz / vShadowCoord.w;
  if (sc.x < 0.0 || sc.x > 1.0 || sc.y < 0.0 || sc.y > 1.0 || sc.z > 1.0) return 1.0;
  float z = sc.z + uShadowBias;
  // Soft percentage-closer filter: nine bilinear comparisons in a 3x3 texel pattern.
  float s = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      s += texture(uShadowMap, vec3(sc.xy + vec2(float(x), float(y)) * uShadowTexel, z));
    }
  }
  return s / 9.0;
}
#endif

#ifdef USE_BUMPMAP
vec3 bumpNormal(vec3 n, vec2 uv) {
  vec2 dx = dFdx(uv), dy = dFdy(uv);
  float h = uBumpScale * texture(uBumpMap, uv).x;
  float hx = uBumpScale * texture(uBumpMap, uv + dx).x - h;
  float hy = uBumpScale * texture(uBumpMap, uv + dy).x - h;
  vec3 sx = dFdx(vViewPos), sy = dFdy(vViewPos);
  vec3 r1 = cross(sy, n), r2 = cross(n, sx);
  float det = dot(sx, r1);
  vec3 grad = sign(det) * (hx * r1 + hy * r2);
  return normalize(abs(det) * n - grad);
}
#endif

float dGgx(float a2, float nh) {
  float d = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / (PI * d * d);
}
float vSmith(float a2, float nv, float nl) {
  float gv = nl * sqrt(nv * nv * (1.0 - a2) + a2);
  float gl = nv * sqrt(nl * nl * (1.0 - a2) + a2);
  return 0.5 / max(gv + gl, 1e-5);
}
vec3 fSchlick(vec3 f0, float vh) {
  float f = pow(1.0 - vh, 5.0);
  return f0 + (1.0 - f0) * f;
}
// Split-sum environment response, fitted analytically.
vec3 envResponse(vec3 f0, float rough, float nv) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = rough * c0 + c1;
  float a = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
  vec2 ab = vec2(-1.04, 1.04) * a + r.zw;
  return f0 * ab.x + ab.y;
}

// One light's share: Lambert diffuse, and for physically based materials GGX specular.
#ifdef LIT_STANDARD
#define LIGHT(c, l) lightShare(c, l, n, v, nv, a2, f0, diffuse, specular)
void lightShare(vec3 c, vec3 l, vec3 n, vec3 v, float nv, float a2, vec3 f0, inout vec3 diffuse,
                inout vec3 specular) {
  float nl = clamp(dot(n, l), 0.0, 1.0);
  vec3 radiance = c * nl;
  diffuse += radiance;
  vec3 h = normalize(l + v);
  specular += radiance * dGgx(a2, clamp(dot(n, h), 0.0, 1.0)) * vSmith(a2, nv, nl) *
              fSchlick(f0, clamp(dot(v, h), 0.0, 1.0));
}
#else
#define LIGHT(c, l) diffuse += (c) * clamp(dot(n, l), 0.0, 1.0)
#endif

//INJECT_FRAGMENT_HEAD

void main() {
  vec4 base = vec4(uColor, uOpacity);
#ifdef POINTS
  vec2 uv = vec2(gl_PointCoord.x, 1.0 - gl_PointCoord.y);
#else
  vec2 uv = vUv;
#endif
#ifdef USE_MAP
  vec4 texel = texture(uMap, uv);
#ifdef MAP_PREMULTIPLIED
  texel.rgb /= max(texel.a, 1e-4);
#endif
#ifdef MAP_SRGB
  texel.rgb = srgbDecode(texel.rgb);
#endif
  base *= texel;
#endif
  base *= vColor;
#ifdef USE_ALPHAMAP
  base.a *= texture(uAlphaMap, uv).g;
#endif
  vec3 color = base.rgb;
#if defined(LIT_STANDARD) || defined(LIT_LAMBERT)
#ifdef FLAT_SHADING
  vec3 n = normalize(cross(dFdx(vViewPos), dFdy(vViewPos)));
#else
  vec3 n = normalize(vNormal);
#ifdef DOUBLE_SIDED
  if (!gl_FrontFacing) n = -n;
#endif
#endif
#ifdef USE_BUMPMAP
  n = bumpNormal(n, uv);
#endif
  vec3 v = normalize(-vViewPos);
  float nv = clamp(abs(dot(n, v)), 1e-4, 1.0);
#ifdef LIT_STANDARD
  float rough = uRoughness;
#ifdef USE_ROUGHNESSMAP
  rough *= texture(uRoughnessMap, uv).g;
#endif
  rough = clamp(rough, 0.04, 1.0);
  float a2 = rough * rough * rough * rough;
  vec3 diffuseColor = base.rgb * (1.0 - uMetalness);
  vec3 f0 = mix(vec3(0.04), base.rgb, uMetalness);
#else
  vec3 diffuseColor = base.rgb;
#endif
  vec3 diffuse = uAmbient;
#ifdef HEMI_LIGHT
  diffuse += mix(uHemiGround, uHemiSky, dot(n, uHemiUp) * 0.5 + 0.5);
#endif
  vec3 specular = vec3(0.0);
#if NUM_DIR > 0
#ifdef SHADOWS
  // The shadow-casting light sits in slot 0.
  LIGHT(uDirColor[0] * shadowFactor(), uDirDirection[0]);
#else
  LIGHT(uDirColor[0], uDirDirection[0]);
#endif
  for (int i = 1; i < NUM_DIR; ++i) {
    LIGHT(uDirColor[i], uDirDirection[i]);
  }
#endif
#if NUM_POINT > 0
  for (int i = 0; i < NUM_POINT; ++i) {
    vec3 d = uPointPosition[i] - vViewPos;
    float dist = length(d);
    vec3 l = d / max(dist, 1e-4);
    float atten = 1.0 / max(pow(dist, uPointRange[i].y), 0.01);
    if (uPointRange[i].x > 0.0) {
      float q = dist / uPointRange[i].x;
      float w = clamp(1.0 - q * q * q * q, 0.0, 1.0);
      atten *= w * w;
    }
    LIGHT(uPointColor[i] * atten, l);
  }
#endif
  color = diffuse * diffuseColor / PI;
#ifdef USE_ENV
  vec3 nWorld = uViewToWorld * n;
#ifdef ENV_AMBIENT_CUBE
  vec3 envDiffuse = envAmbient(nWorld);
#else
  vec3 envDiffuse = textureLod(uEnv, nWorld, uEnvMaxLod).rgb;
#endif
  color += diffuseColor * envDiffuse * uEnvIntensity;
#ifdef LIT_STANDARD
  vec3 r = uViewToWorld * reflect(-v, n);
#ifdef ENV_ROUGH_REFLECTION
  vec3 envSpecular = envAmbient(r);
#else
  vec3 envSpecular = textureLod(uEnv, r, sqrt(rough) * uEnvMaxLod).rgb;
#endif
  specular += envSpecular * envResponse(f0, rough, nv) * uEnvIntensity;
#endif
#endif
  color += specular;
  vec3 emissive = uEmissive;
#ifdef USE_EMISSIVEMAP
  vec3 em = texture(uEmissiveMap, uv).rgb;
#ifdef EMISSIVEMAP_SRGB
  em = srgbDecode(em);
#endif
  emissive *= em;
#endif
  color += emissive;
#endif
  float alpha = base.a;
  // Opacity above 1 overdrives the colour (neon that burns brighter than its paint).
  if (alpha > 1.0) {
    color *= alpha;
    alpha = 1.0;
  }
  //INJECT_FRAGMENT_COLOR
#ifdef USE_FOG
  float fogDepth = -vViewPos.z;
  float fogAmount = 1.0 - exp(-uFogDensity * uFogDensity * fogDepth * fogDepth);
#ifdef ADDITIVE
  color *= 1.0 - fogAmount;
#else
  color = mix(color, uFogColor, fogAmount);
#endif
#endif
  outColor = vec4(color, alpha);
}
