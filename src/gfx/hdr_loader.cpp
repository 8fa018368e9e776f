#include <cmath>
#include <cstdio>
#include <cstring>

#include "gfx/loaders.h"

namespace velqa::gfx {

namespace {

bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool decodeHdr(const uint8_t* data, size_t size, HdrImage& out, std::string* error) {
  size_t pos = 0;
  const auto readLine = [&](std::string& line) {
    line.clear();
    while (pos < size && data[pos] != '\n') line.push_back(static_cast<char>(data[pos++]));
    if (pos >= size) return false;
    ++pos;
    return true;
  };
  std::string line;
  if (!readLine(line) || (line.rfind("#?RADIANCE", 0) != 0 && line.rfind("#?RGBE", 0) != 0)) {
    return fail(error, "not a Radiance picture");
  }
  bool formatOk = true;
  for (int guard = 0; guard < 256; ++guard) {
    if (!readLine(line)) return fail(error, "truncated header");
    if (line.empty()) break;
    if (line.rfind("FORMAT=", 0) == 0 && line != "FORMAT=32-bit_rle_rgbe") formatOk = false;
  }
  if (!formatOk) return fail(error, "unsupported pixel format");
  if (!readLine(line)) return fail(error, "missing resolution");
  int w = 0, h = 0;
  char ys = 0, xs = 0, ya = 0, xa = 0;
  if (std::sscanf(line.c_str(), "%c%c %d %c%c %d", &ys, &ya, &h, &xs, &xa, &w) != 6 || ys != '-' ||
      ya != 'Y' || xs != '+' || xa != 'X' || w <= 0 || h <= 0 || w > 32768 || h > 32768) {
    return fail(error, "unsupported resolution line");
  }
  std::vector<uint8_t> rgbe(static_cast<size_t>(w) * h * 4);
  std::vector<uint8_t> scan(static_cast<size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = rgbe.data() + static_cast<size_t>(y) * w * 4;
    const bool rle = w >= 8 && w < 32768 && pos + 4 <= size && data[pos] == 2 &&
                     data[pos + 1] == 2 && (data[pos + 2] & 0x80) == 0;
    if (!rle) {
      if (pos + static_cast<size_t>(w) * 4 > size) return fail(error, "truncated pixels");
      std::memcpy(row, data + pos, static_cast<size_t>(w) * 4);
      pos += static_cast<size_t>(w) * 4;
      continue;
    }
    if (((data[pos + 2] << 8) | data[pos + 3]) != w) return fail(error, "scanline width mismatch");
    pos += 4;
    // Four planes (r, g, b, e), each run-length encoded.
    for (int c = 0; c < 4; ++c) {
      int x = 0;
      while (x < w) {
        if (pos >= size) return fail(error, "truncated run");
        int n = data[pos++];
        if (n > 128) {
          n -= 128;
          if (pos >= size || x + n > w) return fail(error, "bad run");
          for (int k = 0; k < n; ++k) scan[static_cast<size_t>(x + k) * 4 + c] = data[pos];
          ++pos;
        } else {
          if (n == 0 || x + n > w || pos + n > size) return fail(error, "bad literal");
          for (int k = 0; k < n; ++k) scan[static_cast<size_t>(x + k) * 4 + c] = data[pos++];
        }
        x += n;
      }
    }
    std::memcpy(row, scan.data(), scan.size());
  }
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 1.0f);
  for (int y = 0; y < h; ++y) {
    // The file starts at the top; textures start at the bottom.
    const uint8_t* src = rgbe.data() + static_cast<size_t>(y) * w * 4;
    float* dst = out.rgba.data() + static_cast<size_t>(h - 1 - y) * w * 4;
    for (int x = 0; x < w; ++x) {
      const uint8_t e = src[x * 4 + 3];
      const float f = e ? std::ldexp(1.0f, e - 136) : 0.0f;
      dst[x * 4] = src[x * 4] * f;
      dst[x * 4 + 1] = src[x * 4 + 1] * f;
      dst[x * 4 + 2] = src[x * 4 + 2] * f;
    }
  }
  return true;
}

TexturePtr loadHdrTexture(const std::vector<uint8_t>& bytes, std::string* error) {
  HdrImage img;
  if (!decodeHdr(bytes.data(), bytes.size(), img, error)) return nullptr;
  auto t = Texture::fromFloatPixels(img.width, img.height, std::move(img.rgba));
  t->wrapS = Wrap::Repeat;
  return t;
}

}  // namespace velqa::gfx
