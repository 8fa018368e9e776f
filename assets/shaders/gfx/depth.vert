
layout(location = 0) in vec3 aPosition;
#ifdef INSTANCED
layout(location = 4) in mat4 aInstanceMatrix;
#endif
uniform mat4 uModel;
uniform mat4 uView;
uniform mat4 uProjection;
void main() {
  mat4 model = uModel;
#ifdef INSTANCED
  model = uModel * aInstanceMatrix;
#endif
  gl_Position = uProjection * uView * model * vec4(aPosition, 1.0);
}
