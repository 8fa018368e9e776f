
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aColor;
#ifdef INSTANCED
layout(location = 4) in mat4 aInstanceMatrix;
#ifdef INSTANCE_COLOR
layout(location = 8) in vec3 aInstanceColor;
#endif
#endif
uniform mat4 uModel;
uniform mat4 uView;
uniform mat4 uProjection;
uniform mat3 uNormalMatrix;
uniform vec4 uMapTransform;
uniform float uPointSize;
uniform float uPointScale;
uniform float uSpriteRotation;
uniform float uTime;
out vec3 vViewPos;
out vec3 vNormal;
out vec2 vUv;
out vec4 vColor;
#ifdef SHADOWS
uniform mat4 uShadowMatrix;
out vec4 vShadowCoord;
#endif
//INJECT_VERTEX_HEAD
void main() {
  vec3 transformed = aPosition;
  vec3 objectNormal = aNormal;
  //INJECT_VERTEX_TRANSFORM
  mat4 model = uModel;
#ifdef INSTANCED
  model = uModel * aInstanceMatrix;
#endif
  vColor = vec4(1.0);
#ifdef VERTEX_COLORS
  vColor = aColor;
#endif
#ifdef INSTANCE_COLOR
  vColor.rgb *= aInstanceColor;
#endif
  vUv = aUv * uMapTransform.xy + uMapTransform.zw;
#ifdef SPRITE
  vec4 mv = uView * model * vec4(0.0, 0.0, 0.0, 1.0);
  vec2 size = vec2(length(model[0].xyz), length(model[1].xyz));
  vec2 c = transformed.xy * size;
  float s = sin(uSpriteRotation), co = cos(uSpriteRotation);
  mv.xy += vec2(co * c.x - s * c.y, s * c.x + co * c.y);
  vViewPos = mv.xyz;
  vNormal = vec3(0.0, 0.0, 1.0);
  gl_Position = uProjection * mv;
#else
  vec4 worldPos = model * vec4(transformed, 1.0);
  vec4 mv = uView * worldPos;
  vViewPos = mv.xyz;
  gl_Position = uProjection * mv;
#ifdef INSTANCED
  // Inverse transpose of a rotation-and-scale matrix: the matrix itself over the squared scales.
  mat3 m3 = mat3(aInstanceMatrix);
  vec3 s2 = vec3(dot(m3[0], m3[0]), dot(m3[1], m3[1]), dot(m3[2], m3[2]));
  vNormal = normalize(uNormalMatrix * (m3 * (objectNormal / max(s2, vec3(1e-12)))));
#else
  vNormal = normalize(uNormalMatrix * objectNormal);
#endif
#ifdef POINTS
#ifdef SIZE_ATTENUATION
  gl_PointSize = uPointSize * uPointScale / max(-mv.z, 1e-3);
#else
  gl_PointSize = uPointSize;
#endif
#endif
#ifdef SHADOWS
  vShadowCoord = uShadowMatrix * worldPos;
#endif
#endif
  //INJECT_VERTEX_END
}
