#version 300 es
precision highp float;
in vec2 vLocal;
in vec4 vC0;
in vec4 vC1;
in vec4 vC2;
in vec2 vKind;
uniform sampler2D uTex;
out vec4 outColour;
void main() {
  int kind = int(vKind.x + 0.5);
  // Output is premultiplied by alpha, as targets hold premultiplied colour.
  if (kind == 0) {
    outColour = vec4(vC0.rgb * vC0.a, vC0.a);
    return;
  }
  if (kind == 4) {
    outColour = texture(uTex, vLocal) * vC0.a;
    return;
  }
  float d = length(vLocal);
  float aa = max(fwidth(d), 1e-4);
  if (kind == 1) {
    float cover = 1.0 - smoothstep(1.0 - aa, 1.0 + aa * 0.5, d);
    float a = vC0.a * cover;
    outColour = vec4(vC0.rgb * a, a);
  } else if (kind == 2) {
    // vKind.y: half the line width, in units of the radius.
    float e = abs(d - 1.0);
    float cover = 1.0 - smoothstep(vKind.y - aa * 0.5, vKind.y + aa * 0.5, e);
    float a = vC0.a * cover;
    outColour = vec4(vC0.rgb * a, a);
  } else {
    // Radial gradient: stops at 0, vKind.y and 1; nothing beyond the radius.
    // Stops are interpolated premultiplied, so a fade to transparent keeps its hue.
    float mid = clamp(vKind.y, 1e-4, 1.0 - 1e-4);
    vec4 p0 = vec4(vC0.rgb * vC0.a, vC0.a);
    vec4 p1 = vec4(vC1.rgb * vC1.a, vC1.a);
    vec4 p2 = vec4(vC2.rgb * vC2.a, vC2.a);
    vec4 c = d < mid ? mix(p0, p1, d / mid) : mix(p1, p2, clamp((d - mid) / (1.0 - mid), 0.0, 1.0));
    float cover = 1.0 - smoothstep(1.0 - aa, 1.0, d);
    outColour = c * cover;
  }
}
