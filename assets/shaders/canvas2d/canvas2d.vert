#version 300 es
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aLocal;
layout(location = 2) in vec4 aC0;
layout(location = 3) in vec4 aC1;
layout(location = 4) in vec4 aC2;
layout(location = 5) in vec2 aKind;
uniform vec2 uSize;
out vec2 vLocal;
out vec4 vC0;
out vec4 vC1;
out vec4 vC2;
out vec2 vKind;
void main() {
  vLocal = aLocal;
  vC0 = aC0;
  vC1 = aC1;
  vC2 = aC2;
  vKind = aKind;
  vec2 clip = vec2(aPos.x / uSize.x * 2.0 - 1.0, 1.0 - aPos.y / uSize.y * 2.0);
  gl_Position = vec4(clip, 0.0, 1.0);
}
