#version 300 es
precision highp float;
in vec2 vUv;
uniform sampler2D uTex;
uniform float uSrgb;
uniform float uEquirect;
uniform mat4 uInvProjection;
uniform mat3 uViewToWorld;
out vec4 outColor;
void main() {
  vec2 uv = vUv;
  if (uEquirect > 0.5) {
    // The sky around the camera: look up the view direction of this pixel.
    vec4 v = uInvProjection * vec4(vUv * 2.0 - 1.0, 1.0, 1.0);
    vec3 d = normalize(uViewToWorld * (v.xyz / v.w));
    uv = vec2(atan(d.z, d.x) / 6.28318530718 + 0.5, asin(clamp(d.y, -1.0, 1.0)) / 3.14159265359 + 0.5);
  }
  vec3 c = texture(uTex, uv).rgb;
  if (uSrgb > 0.5) {
    c = mix(c * 0.0773993808, pow(c * 0.9478672986 + 0.0521327014, vec3(2.4)), step(0.04045, c));
  }
  outColor = vec4(c, 1.0);
}
