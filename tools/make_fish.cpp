// Writes the reef's hero fish: a low-poly fish (a faceted spindle body, a forked tail, a dorsal
// fin and two side fins) as a binary glTF 2.0 file with flat normals and one material.
//
// Usage: velqa_make_fish OUT.glb
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds a triangle list in memory and packs it into one .glb file. The body and fins all go
// through Mesh::tri, which stores every corner with its face normal, so no vertices are shared and
// no index list is needed. main then measures the bounds, joins positions and normals into one
// block, describes it in JSON and writes the header, JSON chunk and binary chunk in that order.
struct V3 {
  float x, y, z;
};
V3 sub(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
V3 unit(V3 a) {
  const float l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  // A triangle without area has a zero cross product; the fixed vector keeps its normal at length
  // 1 instead of dividing by zero.
  return l > 0 ? V3{a.x / l, a.y / l, a.z / l} : V3{0, 1, 0};
}

struct Mesh {
  std::vector<float> pos, nrm;
  // The normal points to the side from which a, b, c run counter-clockwise, so swapping two
  // corners flips it.
  void tri(V3 a, V3 b, V3 c) {
    const V3 n = unit(cross(sub(b, a), sub(c, a)));
    for (V3 p : {a, b, c}) {
      pos.insert(pos.end(), {p.x, p.y, p.z});
      nrm.insert(nrm.end(), {n.x, n.y, n.z});
    }
  }
  // Both faces, so thin fins show from either side.
  void fin(V3 a, V3 b, V3 c) {
    tri(a, b, c);
    tri(a, c, b);
  }
};

// The fish swims along -z, about one unit long.
Mesh fish() {
  Mesh m;
  constexpr int SIDES = 8;
  const float ringZ[] = {-0.5f, -0.42f, -0.25f, 0.0f, 0.2f, 0.34f};
  const float ringR[] = {0.0f, 0.1f, 0.16f, 0.17f, 0.11f, 0.04f};
  const float ringH = 1.4f;  // taller than wide
  // Point s = SIDES comes back round to s = 0, which closes the body. At ring 3 the radius 0.17
  // gives a half width of 0.119 and a half height of 0.238.
  auto at = [&](int r, int s) {
    const float a = static_cast<float>(s) / SIDES * 6.2831853f;
    return V3{std::cos(a) * ringR[r] * 0.7f, std::sin(a) * ringR[r] * ringH, ringZ[r]};
  };
  for (int r = 0; r + 1 < 6; ++r) {
    for (int s = 0; s < SIDES; ++s) {
      const V3 a = at(r, s), b = at(r, s + 1), c = at(r + 1, s), d = at(r + 1, s + 1);
      // Ring 0 has radius 0, so a and b coincide at the nose and this triangle would have no area.
      if (r > 0) m.tri(a, b, c);
      m.tri(b, d, c);
    }
  }
  // Forked tail, dorsal fin, side fins.
  m.fin({0, 0, 0.32f}, {0, 0.22f, 0.55f}, {0, 0.02f, 0.44f});
  m.fin({0, 0, 0.32f}, {0, -0.02f, 0.44f}, {0, -0.22f, 0.55f});
  m.fin({0, 0.2f, -0.12f}, {0, 0.36f, 0.08f}, {0, 0.22f, 0.12f});
  m.fin({0.1f, -0.05f, -0.18f}, {0.26f, -0.14f, -0.02f}, {0.12f, -0.08f, -0.04f});
  m.fin({-0.1f, -0.05f, -0.18f}, {-0.12f, -0.08f, -0.04f}, {-0.26f, -0.14f, -0.02f});
  return m;
}

// Low byte first, as GLB requires, whatever the byte order of the machine.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 255));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velqa_make_fish OUT.glb\n");
    return 2;
  }
  const Mesh m = fish();
  const size_t count = m.pos.size() / 3;
  // The bounds start inside out so that the first vertex replaces both; glTF requires them for
  // positions.
  V3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
  for (size_t i = 0; i < count; ++i) {
    const float* p = &m.pos[i * 3];
    lo = {std::min(lo.x, p[0]), std::min(lo.y, p[1]), std::min(lo.z, p[2])};
    hi = {std::max(hi.x, p[0]), std::max(hi.y, p[1]), std::max(hi.z, p[2])};
  }
  std::string bin(reinterpret_cast<const char*>(m.pos.data()), m.pos.size() * 4);
  bin.append(reinterpret_cast<const char*>(m.nrm.data()), m.nrm.size() * 4);
  const size_t posBytes = m.pos.size() * 4;
  char json[2048];
  std::snprintf(
      json, sizeof json,
      R"({"asset":{"version":"2.0","generator":"velqa_make_fish"},"scene":0,"scenes":[{"nodes":[0]}],)"
      R"("nodes":[{"mesh":0,"name":"fish"}],"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"material":0}]}],)"
      R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1.0,0.62,0.18,1.0],"metallicFactor":0.1,"roughnessFactor":0.55},"emissiveFactor":[0.25,0.12,0.02],"doubleSided":true}],)"
      R"("buffers":[{"byteLength":%zu}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":%zu,"type":"VEC3","min":[%g,%g,%g],"max":[%g,%g,%g]},)"
      R"({"bufferView":1,"componentType":5126,"count":%zu,"type":"VEC3"}]})",
      bin.size(), posBytes, posBytes, bin.size() - posBytes, count, lo.x, lo.y, lo.z, hi.x, hi.y,
      hi.z, count);
  std::string js = json;
  while (js.size() % 4) js.push_back(' ');
  while (bin.size() % 4) bin.push_back('\0');
  std::string out = "glTF";
  put32(out, 2);
  // Both chunks must be padded before this sum, because their stored lengths include the padding.
  // 12 is the file header, and each 8 is a chunk's length and type.
  put32(out, static_cast<uint32_t>(12 + 8 + js.size() + 8 + bin.size()));
  put32(out, static_cast<uint32_t>(js.size()));
  out += "JSON";
  out += js;
  put32(out, static_cast<uint32_t>(bin.size()));
  out.append("BIN\0", 4);
  out += bin;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // The file is closed even after a short write, and an error that appears only at closing also
  // gives exit code 1.
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
