// Small linear algebra for the scene renderer: vectors, quaternions, Euler angles, column-major
// 4x4 matrices and linear-light colours. Header-only and free of GL, so world logic that moves
// objects around is testable without a GPU.
//
// Conventions: right-handed, y up, the camera looks down its local -z. Matrices are column
// major (m[col * 4 + row]), as GL expects. Euler angles apply in X, then Y, then Z order of the
// object's own axes (the rotation matrix is Rx * Ry * Rz).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velqa::gfx {

// These are plain value types with inline operations and no shared state, so calls need no
// particular order. Vec3 and its free functions carry the arithmetic that Quat and Mat4 build on.
// Rotations travel as unit quaternions: axisAngle, fromEuler and Mat4::lookRotation make them, and
// Mat4::compose joins one with a position and a scale into a matrix. Matrices act on column
// vectors, so in a * b the transform b applies first. Color holds unclamped floats and converts to
// and from sRGB only through its static helpers.
inline constexpr float PI = 3.14159265358979323846f;

struct Vec2 {
  float x = 0, y = 0;
  Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  Vec2 operator*(float s) const { return {x * s, y * s}; }
  bool operator==(const Vec2&) const = default;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
  Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator-() const { return {-x, -y, -z}; }
  Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
  Vec3 operator/(float s) const { return {x / s, y / s, z / s}; }
  Vec3& operator+=(const Vec3& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  Vec3& operator-=(const Vec3& o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
  }
  Vec3& operator*=(float s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
  // Comparison is exact, component by component with no tolerance, so two values reached by
  // different arithmetic may differ by rounding.
  bool operator==(const Vec3&) const = default;
  // There is no range check: any index other than 0 or 1 reads z.
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

inline float dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(const Vec3& v) {
  return std::sqrt(dot(v, v));
}
// A vector no longer than 1e-20 gives the zero vector instead of dividing by almost nothing;
// lookRotation relies on this to detect eye == target.
inline Vec3 normalize(const Vec3& v) {
  const float l = length(v);
  return l > 1e-20f ? v / l : Vec3{0, 0, 0};
}
// t is not clamped, so values outside 0..1 extrapolate past a or b.
inline Vec3 lerp(const Vec3& a, const Vec3& b, float t) {
  return a + (b - a) * t;
}

struct Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
};

struct Euler {
  // Angles are in radians, since Quat::fromEuler passes their halves straight to the standard sine
  // and cosine.
  float x = 0, y = 0, z = 0;
  bool operator==(const Euler&) const = default;
};

struct Quat {
  // The default w of 1 makes Quat{} the identity rotation, which translationOf depends on.
  float x = 0, y = 0, z = 0, w = 1;

  // The angle is in radians and the axis may have any length. A zero axis leaves x, y and z at 0,
  // which rotates nothing. For example, the y axis with PI / 2 gives about (0, 0.707, 0, 0.707),
  // which turns (0, 0, -1) into (-1, 0, 0).
  static Quat axisAngle(const Vec3& axis, float angle) {
    const Vec3 a = normalize(axis);
    const float s = std::sin(angle / 2);
    return {a.x * s, a.y * s, a.z * s, std::cos(angle / 2)};
  }
  // Same rotation as the Euler angles (X, then Y, then Z about the rotated axes).
  static Quat fromEuler(const Euler& e) {
    // The result is the product qx * qy * qz of the three single-axis half-angle quaternions,
    // multiplied out. Changing the axis order would change the signs of the mixed terms.
    const float c1 = std::cos(e.x / 2), c2 = std::cos(e.y / 2), c3 = std::cos(e.z / 2);
    const float s1 = std::sin(e.x / 2), s2 = std::sin(e.y / 2), s3 = std::sin(e.z / 2);
    return {s1 * c2 * c3 + c1 * s2 * s3, c1 * s2 * c3 - s1 * c2 * s3, c1 * c2 * s3 + s1 * s2 * c3,
            c1 * c2 * c3 - s1 * s2 * s3};
  }
  // As with matrices, a * b rotates by b first and then by a. The result is not renormalised, so
  // rounding error builds up over long chains of products.
  Quat operator*(const Quat& b) const {
    return {w * b.x + x * b.w + y * b.z - z * b.y, w * b.y - x * b.z + y * b.w + z * b.x,
            w * b.z + x * b.y - y * b.x + z * b.w, w * b.w - x * b.x - y * b.y - z * b.z};
  }
  // Gives the same result as q * v * conjugate(q) using two cross products. It assumes a unit
  // quaternion; any other length distorts the vector.
  Vec3 rotate(const Vec3& v) const {
    const Vec3 q{x, y, z};
    const Vec3 t = cross(q, v) * 2.0f;
    return v + t * w + cross(q, t);
  }
};

struct Mat4 {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  static Mat4 identity() { return {}; }
  float& at(int row, int col) { return m[col * 4 + row]; }
  float at(int row, int col) const { return m[col * 4 + row]; }

  Mat4 operator*(const Mat4& b) const {
    Mat4 r;
    for (int c = 0; c < 4; ++c) {
      for (int rr = 0; rr < 4; ++rr) {
        float s = 0;
        for (int k = 0; k < 4; ++k) s += at(rr, k) * b.at(k, c);
        r.at(rr, c) = s;
      }
    }
    return r;
  }
  // Divides by the resulting w, which is 1 for matrices from compose, so the divide matters only
  // for projections. When w is practically zero, as for a point in the camera plane of a
  // perspective matrix, the divide is skipped and the values stay finite.
  Vec3 transformPoint(const Vec3& p) const {
    const float w = at(3, 0) * p.x + at(3, 1) * p.y + at(3, 2) * p.z + at(3, 3);
    const float iw = std::abs(w) > 1e-30f ? 1.0f / w : 1.0f;
    return {(at(0, 0) * p.x + at(0, 1) * p.y + at(0, 2) * p.z + at(0, 3)) * iw,
            (at(1, 0) * p.x + at(1, 1) * p.y + at(1, 2) * p.z + at(1, 3)) * iw,
            (at(2, 0) * p.x + at(2, 1) * p.y + at(2, 2) * p.z + at(2, 3)) * iw};
  }
  // Leaves out the translation column and the divide by w. Scale still applies, so a unit
  // direction may come back with another length.
  Vec3 transformDirection(const Vec3& d) const {
    return {at(0, 0) * d.x + at(0, 1) * d.y + at(0, 2) * d.z,
            at(1, 0) * d.x + at(1, 1) * d.y + at(1, 2) * d.z,
            at(2, 0) * d.x + at(2, 1) * d.y + at(2, 2) * d.z};
  }
  Vec3 translation() const { return {m[12], m[13], m[14]}; }
  // Compares squared column lengths so that one square root is enough. The sign of a scale is
  // lost: factors of (-2, 1, 1) give 2.
  float maxScaleOnAxis() const {
    const float sx = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    const float sy = m[4] * m[4] + m[5] * m[5] + m[6] * m[6];
    const float sz = m[8] * m[8] + m[9] * m[9] + m[10] * m[10];
    return std::sqrt(std::max({sx, sy, sz}));
  }

  // Scales first, then rotates, then translates; q must be of unit length. With no rotation, scale
  // (2, 3, 4) and position (5, 6, 7), the point (1, 1, 1) lands on (7, 9, 11).
  static Mat4 compose(const Vec3& pos, const Quat& q, const Vec3& s) {
    Mat4 r;
    const float x2 = q.x + q.x, y2 = q.y + q.y, z2 = q.z + q.z;
    const float xx = q.x * x2, xy = q.x * y2, xz = q.x * z2;
    const float yy = q.y * y2, yz = q.y * z2, zz = q.z * z2;
    const float wx = q.w * x2, wy = q.w * y2, wz = q.w * z2;
    // Each group of three elements is one column of the rotation matrix, multiplied by the scale
    // of that axis alone.
    r.m[0] = (1 - (yy + zz)) * s.x;
    r.m[1] = (xy + wz) * s.x;
    r.m[2] = (xz - wy) * s.x;
    r.m[3] = 0;
    r.m[4] = (xy - wz) * s.y;
    r.m[5] = (1 - (xx + zz)) * s.y;
    r.m[6] = (yz + wx) * s.y;
    r.m[7] = 0;
    r.m[8] = (xz + wy) * s.z;
    r.m[9] = (yz - wx) * s.z;
    r.m[10] = (1 - (xx + yy)) * s.z;
    r.m[11] = 0;
    r.m[12] = pos.x;
    r.m[13] = pos.y;
    r.m[14] = pos.z;
    r.m[15] = 1;
    return r;
  }
  static Mat4 translationOf(const Vec3& p) { return compose(p, {}, {1, 1, 1}); }

  // General inverse; a singular matrix gives the identity.
  Mat4 inverse() const {
    // Builds the transposed cofactor matrix in inv, then divides it by the determinant. It makes
    // no assumption about the bottom row, so projections can be inverted too.
    const float* a = m;
    float inv[16];
    inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] +
             a[9] * a[7] * a[14] + a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] -
             a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] +
             a[8] * a[7] * a[13] + a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] -
              a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] -
             a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] +
             a[8] * a[3] * a[14] + a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] -
             a[8] * a[3] * a[13] - a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] +
              a[8] * a[2] * a[13] + a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
             a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] -
             a[4] * a[3] * a[14] - a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] +
              a[4] * a[3] * a[13] + a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] -
              a[4] * a[2] * a[13] - a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] -
             a[5] * a[3] * a[10] - a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
             a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
              a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
              a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
    // Expands the determinant along the first column, reusing cofactors already computed.
    const float det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
    Mat4 r;
    // r is still the identity here. The limit is absolute and the determinant of a uniform scale
    // is its cube, so scales below about 1e-10 also count as singular.
    if (std::abs(det) < 1e-30f) return r;
    for (int i = 0; i < 16; ++i) r.m[i] = inv[i] / det;
    return r;
  }

  // fovYDeg is the full vertical angle; PI / 360 halves it and converts to radians, so 90 degrees
  // gives f = 1. Depth maps to -1..1: with near 1 and far 3, z = -1 becomes -1 and z = -3 becomes
  // 1. The two planes must differ.
  static Mat4 perspective(float fovYDeg, float aspect, float nearZ, float farZ) {
    Mat4 r;
    const float f = 1.0f / std::tan(fovYDeg * PI / 360.0f);
    // Clears the identity diagonal. A 1 left in the last element would be added to w, which has to
    // be exactly -z.
    for (float& v : r.m) v = 0;
    r.at(0, 0) = f / aspect;
    r.at(1, 1) = f;
    r.at(2, 2) = (farZ + nearZ) / (nearZ - farZ);
    r.at(2, 3) = 2 * farZ * nearZ / (nearZ - farZ);
    r.at(3, 2) = -1;
    return r;
  }
  // Maps the box to -1..1 on each axis, with n and f as distances along -z. With l = 0 and r =
  // 800, x = 200 becomes -0.5. The bounds of each pair must differ. The last row stays that of the
  // identity, so w remains 1.
  static Mat4 orthographic(float l, float r, float t, float b, float n, float f) {
    Mat4 o;
    o.at(0, 0) = 2 / (r - l);
    o.at(1, 1) = 2 / (t - b);
    o.at(2, 2) = -2 / (f - n);
    o.at(0, 3) = -(r + l) / (r - l);
    o.at(1, 3) = -(t + b) / (t - b);
    o.at(2, 3) = -(f + n) / (f - n);
    return o;
  }
  // The rotation that turns an object at `eye` so its -z axis faces `target`.
  static Quat lookRotation(const Vec3& eye, const Vec3& target, const Vec3& up) {
    // z points from the target back to the eye, because it is the opposite axis that has to face
    // the target.
    Vec3 z = normalize(eye - target);
    if (length(z) == 0) z = {0, 0, 1};
    Vec3 x = cross(up, z);
    // When up is parallel to the view axis the cross product vanishes, so a slightly tilted up
    // picks a sideways axis instead.
    if (length(x) < 1e-6f) x = cross(Vec3{up.x, up.y + 0.001f, up.z + 0.0001f}, z);
    x = normalize(x);
    // z and x are perpendicular unit vectors, so y needs no normalising.
    const Vec3 y = cross(z, x);
    // Rotation matrix columns x, y, z to quaternion.
    const float m00 = x.x, m01 = y.x, m02 = z.x;
    const float m10 = x.y, m11 = y.y, m12 = z.y;
    const float m20 = x.z, m21 = y.z, m22 = z.z;
    const float trace = m00 + m11 + m22;
    Quat q;
    // The branches choose a component that is well away from zero to divide by. Here that is w:
    // with no rotation the trace is 3, s is 0.25 and w is 1.
    if (trace > 0) {
      const float s = 0.5f / std::sqrt(trace + 1.0f);
      q = {(m21 - m12) * s, (m02 - m20) * s, (m10 - m01) * s, 0.25f / s};
    } else if (m00 > m11 && m00 > m22) {
      // s is four times x here. A half turn about x has diagonal (1, -1, -1), so s = 4, x = 1 and
      // w = 0. The next two branches do the same for y and z.
      const float s = 2.0f * std::sqrt(1.0f + m00 - m11 - m22);
      q = {0.25f * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
    } else if (m11 > m22) {
      const float s = 2.0f * std::sqrt(1.0f + m11 - m00 - m22);
      q = {(m01 + m10) / s, 0.25f * s, (m12 + m21) / s, (m02 - m20) / s};
    } else {
      const float s = 2.0f * std::sqrt(1.0f + m22 - m00 - m11);
      q = {(m02 + m20) / s, (m12 + m21) / s, 0.25f * s, (m10 - m01) / s};
    }
    return q;
  }
};

// A colour in linear light.
struct Color {
  // The default is white, which leaves a colour unchanged when multiplied with it.
  float r = 1, g = 1, b = 1;
  bool operator==(const Color&) const = default;

  static float srgbToLinear(float c) {
    return c < 0.04045f ? c * 0.0773993808f : std::pow(c * 0.9478672986f + 0.0521327014f, 2.4f);
  }
  // Values below the threshold, negative ones included, take the linear branch and so never reach
  // pow. Results are not clamped.
  static float linearToSrgb(float c) {
    return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 0.41666f) - 0.055f;
  }
  // A 24-bit sRGB value (0xRRGGBB), converted to linear light.
  static Color hex(uint32_t v) {
    // The masks drop any bits above the low 24. For example, 0xFF8000 gives about (1, 0.216, 0).
    return {srgbToLinear(((v >> 16) & 255) / 255.0f), srgbToLinear(((v >> 8) & 255) / 255.0f),
            srgbToLinear((v & 255) / 255.0f)};
  }
  // HSL with every component in 0..1 (hue wraps), taken as linear light unconverted.
  static Color hsl(float h, float s, float l) {
    h = h - std::floor(h);
    s = std::clamp(s, 0.0f, 1.0f);
    l = std::clamp(l, 0.0f, 1.0f);
    if (s == 0) return {l, l, l};
    // p is the largest channel and q the smallest, and they average to l. With s = 1 and l = 0.5
    // they are 1 and 0.
    const float p = l <= 0.5f ? l * (1 + s) : l + s - l * s;
    const float q = 2 * l - p;
    // One channel's curve round the hue circle: it rises from q to p over the first sixth, holds
    // until a half, falls back by two thirds and then stays at q. A single wrap is enough because
    // h is already reduced and the shifts are a third.
    const auto hue = [&](float t) {
      if (t < 0) t += 1;
      if (t > 1) t -= 1;
      if (t < 1.0f / 6) return q + (p - q) * 6 * t;
      if (t < 0.5f) return p;
      if (t < 2.0f / 3) return q + (p - q) * 6 * (2.0f / 3 - t);
      return q;
    };
    // Red and blue read the same curve a third of a turn either side of green. At h = 0 red gets p
    // and the others q.
    return {hue(h + 1.0f / 3), hue(h), hue(h - 1.0f / 3)};
  }
  Color operator*(float s) const { return {r * s, g * s, b * s}; }
  Color operator+(const Color& o) const { return {r + o.r, g + o.g, b + o.b}; }
  Color operator*(const Color& o) const { return {r * o.r, g * o.g, b * o.b}; }
  Color lerp(const Color& o, float t) const {
    return {r + (o.r - r) * t, g + (o.g - g) * t, b + (o.b - b) * t};
  }
};

}  // namespace velqa::gfx
