/*
 * Feeds the HDR, binary glTF and picture loaders with files built in memory or by real encoders,
 * then compares the decoded values with known ones. Small builders assemble valid bytes, and the
 * tests alter or cut them to reach the refusals. Two rules run through the cases: decoded pictures
 * store the bottom row first, and a refused file leaves a reason in the error string. Pixel
 * positions in the checks are therefore counted from the picture's lower edge.
 */
#include "gfx/loaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include "platform/gpu/png.h"
#include "tests/support/temp_dir.h"

namespace velqa::gfx {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

// The blank line ends the header, and "-Y h +X w" declares rows from top to bottom and pixels from
// left to right. The body follows unchecked, so callers decide whether it is flat, run-length
// coded or too short.
std::vector<uint8_t> hdrFile(int w, int h, const std::vector<uint8_t>& body) {
  auto out = bytesOf("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " +
                     std::to_string(w) + "\n");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Hdr, FlatScanlinesDecodeAndTheTopRowEndsUpLast) {
  // Row 0 (top): (1, 0.5, 0); row 1: black.
  std::vector<uint8_t> body;
  // Each pixel is three mantissas and a shared exponent. A channel is mantissa * 2^(exponent -
  // 136), so 128 with exponent 129 gives 1 and 64 gives 0.5. Three pixels are below the format's
  // minimum width of 8 for run-length scanlines, so the rows are read as flat.
  for (int x = 0; x < 3; ++x) body.insert(body.end(), {128, 64, 0, 129});
  for (int x = 0; x < 3; ++x) body.insert(body.end(), {0, 0, 0, 0});
  HdrImage img;
  std::string err;
  // The two calls build separate but equal vectors, and both temporaries live until decodeHdr
  // returns, so the pointer and the size agree.
  ASSERT_TRUE(decodeHdr(hdrFile(3, 2, body).data(), hdrFile(3, 2, body).size(), img, &err)) << err;
  EXPECT_EQ(img.width, 3);
  EXPECT_EQ(img.height, 2);
  // Row 1 of the result is the file's first row, and its first pixel starts at float 12.
  const float* top = &img.rgba[(1 * 3 + 0) * 4];
  EXPECT_FLOAT_EQ(top[0], 1.0f);
  EXPECT_FLOAT_EQ(top[1], 0.5f);
  EXPECT_FLOAT_EQ(img.rgba[0], 0.0f);
}

TEST(Hdr, RunLengthScanlinesDecode) {
  // A run-length scanline opens with two bytes of 2 and then the width, high byte first: 0, 8.
  std::vector<uint8_t> body = {2, 2, 0, 8};
  // The channels follow one after another. A count above 128 marks a run, so 136 repeats the next
  // byte 8 times. With exponent 130 the mantissas 128 and 64 decode to 2 and 1.
  for (uint8_t v : {128, 64, 0, 130}) body.insert(body.end(), {136, v});
  HdrImage img;
  const auto file = hdrFile(8, 1, body);
  ASSERT_TRUE(decodeHdr(file.data(), file.size(), img, nullptr));
  for (int x = 0; x < 8; ++x) {
    EXPECT_FLOAT_EQ(img.rgba[x * 4], 2.0f);
    EXPECT_FLOAT_EQ(img.rgba[x * 4 + 1], 1.0f);
  }
}

// Each row breaks the file in a different place. In the last one, 2 by 2 pixels need 16 bytes but
// only 4 follow. The strings are built from literals, so a zero byte inside one would cut it
// short.
const struct {
  const char* name;
  std::string file;
} BAD_HDR[] = {
    {"no magic", "P6\n3 2\n255\n"},
    {"truncated header", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"},
    {"other format", "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n\x80\x80\x80\x80"},
    {"odd orientation", "#?RADIANCE\n\n+Y 1 +X 1\n\x80\x80\x80\x80"},
    {"missing pixels", "#?RADIANCE\n\n-Y 2 +X 2\n\x80\x80\x80\x80"},
};

TEST(Hdr, MalformedFilesAreRefusedWithAReason) {
  for (const auto& c : BAD_HDR) {
    HdrImage img;
    std::string err;
    EXPECT_FALSE(
        decodeHdr(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(), img, &err))
        << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

// A glTF binary holding one triangle; `uri` makes the buffer external instead of embedded.
std::vector<uint8_t> glbTriangle(const std::string& uri = "") {
  // The declared 44 bytes of buffer are 36 for three float positions, 6 for three 16-bit indices
  // and 2 of padding. The views and accessors repeat these offsets, so a change to the data must
  // be made in both places.
  std::string json =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
      R"("nodes":[{"name":"tri","mesh":0,"translation":[1,2,3]}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"material":0}]}],)"
      R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1],"metallicFactor":0.25,"roughnessFactor":0.5}}],)"
      R"("buffers":[{"byteLength":44)" +
      (uri.empty() ? std::string() : ",\"uri\":\"" + uri + "\"") +
      R"(}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":6}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
      R"({"bufferView":1,"componentType":5123,"count":3,"type":"SCALAR"}]})";
  while (json.size() % 4) json += ' ';
  std::vector<uint8_t> bin(44, 0);
  const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::memcpy(bin.data(), pos, 36);
  const uint16_t idx[3] = {0, 1, 2};
  std::memcpy(bin.data() + 36, idx, 6);
  std::vector<uint8_t> out;
  // Writes the low byte first, as the container requires, whatever the host's byte order.
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The total covers the 12-byte file header, the 8-byte header of each chunk and the payloads.
  // With an external buffer the binary chunk is left out here and below, and the two must stay in
  // step.
  const uint32_t total = 12 + 8 + static_cast<uint32_t>(json.size()) + (uri.empty() ? 8 + 44 : 0);
  u32(0x46546C67);
  u32(2);
  u32(total);
  // Each chunk starts with its payload length, which excludes the chunk header, followed by its
  // type.
  u32(static_cast<uint32_t>(json.size()));
  u32(0x4E4F534A);
  out.insert(out.end(), json.begin(), json.end());
  if (uri.empty()) {
    u32(44);
    u32(0x004E4942);
    out.insert(out.end(), bin.begin(), bin.end());
  }
  return out;
}

TEST(Glb, LoadsNodesMeshesAndMaterials) {
  std::string err;
  ObjectPtr root = loadGlb(glbTriangle(), &err);
  ASSERT_NE(root, nullptr) << err;
  ASSERT_EQ(root->children().size(), 1u);
  const ObjectPtr& node = root->children()[0];
  EXPECT_EQ(node->name, "tri");
  EXPECT_EQ(node->position, (Vec3{1, 2, 3}));
  // The mesh hangs below the named node as a child of its own, so the node keeps the name and the
  // translation.
  ASSERT_EQ(node->children().size(), 1u);
  auto* mesh = dynamic_cast<Mesh*>(node->children()[0].get());
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->geometry->vertexCount(), 3);
  EXPECT_EQ(mesh->geometry->index.size(), 3u);
  // The file carries positions only, so the normals have to come from the loader.
  EXPECT_TRUE(mesh->geometry->hasAttribute("normal"));
  EXPECT_EQ(mesh->material->kind, MaterialKind::Standard);
  EXPECT_FLOAT_EQ(mesh->material->metalness, 0.25f);
  EXPECT_FLOAT_EQ(mesh->material->color.g, 0.0f);
}

TEST(Glb, ExternalFilesAndGarbageAreRefused) {
  // Covers a relative file name, a web address, bytes that are no container at all and empty
  // input.
  for (const auto& bytes : {glbTriangle("mesh.bin"), glbTriangle("https://example.com/mesh.bin"),
                            bytesOf("not a model"), std::vector<uint8_t>{}}) {
    std::string err;
    EXPECT_EQ(loadGlb(bytes, &err), nullptr);
    EXPECT_FALSE(err.empty());
  }
}

TEST(Images, PngPicturesDecodeWithTheirTopRowLast) {
  velqa::testing::TempDir dir("velqa-image");
  platform::gpu::Image img;
  img.width = 2;
  img.height = 2;
  img.rgba = {255, 0, 0,   255, 255, 0, 0,   255,   // top row red
              0,   0, 255, 255, 0,   0, 255, 255};  // bottom row blue
  const auto path = (dir.path() / "p.png").string();
  ASSERT_TRUE(platform::gpu::writePng(path, img));
  // Binary mode keeps the bytes intact on platforms that translate line ends in text mode.
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::string err;
  TexturePtr t = loadImageTexture(bytes, &err);
  ASSERT_NE(t, nullptr) << err;
  EXPECT_EQ(t->width(), 2);
  ASSERT_NE(t->pixels(), nullptr);
  // Byte 2 is the blue channel of the first pixel. A row takes 2 * 4 = 8 bytes, so byte 8 below is
  // the red channel one row up.
  EXPECT_EQ((*t->pixels())[2], 255);  // first texture row: the picture's bottom, blue
  EXPECT_EQ((*t->pixels())[8 + 0], 255);
  EXPECT_EQ(loadImageTexture(bytesOf("GIF89a"), &err), nullptr);
  EXPECT_FALSE(err.empty());
}

// A 32x32 picture: the top half red, the bottom half blue. The halves meet on a 16-pixel
// boundary so that lossy coders, which average colour over 16x16 blocks, keep them apart.
constexpr int PIC = 32;
std::vector<uint8_t> redOverBlue() {
  std::vector<uint8_t> px(PIC * PIC * 4);
  for (int y = 0; y < PIC; ++y) {
    for (int x = 0; x < PIC; ++x) {
      // Green is never written and stays at the zero the vector was filled with.
      uint8_t* p = &px[static_cast<size_t>((y * PIC + x) * 4)];
      p[0] = y < PIC / 2 ? 255 : 0;
      p[2] = y < PIC / 2 ? 0 : 255;
      p[3] = 255;
    }
  }
  return px;
}

// The encoders' output sink: appends to the std::vector<uint8_t> behind `ctx`.
void appendTo(void* ctx, void* data, int size) {
  auto* o = static_cast<std::vector<uint8_t>*>(ctx);
  // The writer may call this several times for one picture, as the JPEG coder does, so data is
  // appended and never replaced.
  o->insert(o->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

std::vector<uint8_t> encodePng(const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  // The last argument is the length of a row in bytes.
  stbi_write_png_to_func(appendTo, &out, PIC, PIC, 4, px.data(), PIC * 4);
  return out;
}

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  // JPEG has no alpha channel. The fourth component is ignored here, and the decoder has to supply
  // 255.
  stbi_write_jpg_to_func(appendTo, &out, PIC, PIC, 4, px.data(), 95);
  return out;
}

// Takes over a buffer allocated by libwebp, which must go back through WebPFree, so the bytes are
// copied first. A failed encode reports size 0 and ends up as an empty vector, which the caller's
// test catches.
std::vector<uint8_t> fromWebp(uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  WebPFree(data);
  return out;
}
std::vector<uint8_t> encodeWebpLossless(const std::vector<uint8_t>& px) {
  uint8_t* data = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(px.data(), PIC, PIC, PIC * 4, &data);
  return fromWebp(data, size);
}
std::vector<uint8_t> encodeWebpLossy(const std::vector<uint8_t>& px) {
  uint8_t* data = nullptr;
  const size_t size = WebPEncodeRGBA(px.data(), PIC, PIC, PIC * 4, 90, &data);
  return fromWebp(data, size);
}

TEST(Images, PngJpegAndWebpDecodeWithTheirTopRowLast) {
  // The lossless coders must return exact values, so their tolerance is 0.
  const struct {
    const char* name;
    std::vector<uint8_t> (*encode)(const std::vector<uint8_t>&);
    int tolerance;  // per channel; lossy coders shift colours a little
  } Data[] = {
      {"png", encodePng, 0},
      {"jpeg", encodeJpeg, 40},
      {"webp lossless", encodeWebpLossless, 0},
      {"webp lossy", encodeWebpLossy, 40},
  };
  for (const auto& d : Data) {
    SCOPED_TRACE(d.name);
    const std::vector<uint8_t> bytes = d.encode(redOverBlue());
    ASSERT_FALSE(bytes.empty());
    std::string err;
    TexturePtr t = loadImageTexture(bytes, &err);
    ASSERT_NE(t, nullptr) << err;
    ASSERT_EQ(t->width(), PIC);
    ASSERT_EQ(t->height(), PIC);
    ASSERT_NE(t->pixels(), nullptr);
    // Reads channel c in the middle column, away from the picture's sides. Row 4 starts its sample
    // at byte (4 * 32 + 16) * 4 = 576.
    const auto at = [&](int row, int c) {
      return (*t->pixels())[static_cast<size_t>((row * PIC + PIC / 2) * 4 + c)];
    };
    // Texture row 4 is near the picture's bottom (blue); row 27 near its top (red).
    EXPECT_NEAR(at(4, 0), 0, d.tolerance);
    EXPECT_NEAR(at(4, 2), 255, d.tolerance);
    EXPECT_NEAR(at(27, 0), 255, d.tolerance);
    EXPECT_NEAR(at(27, 2), 0, d.tolerance);
    EXPECT_EQ(at(27, 3), 255);
  }
  // A truncated WebP is refused, not half decoded.
  std::vector<uint8_t> cut = encodeWebpLossless(redOverBlue());
  cut.resize(cut.size() / 2);
  std::string err;
  EXPECT_EQ(loadImageTexture(cut, &err), nullptr);
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace velqa::gfx
