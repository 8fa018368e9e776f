/*
 * Checks that an image's buffer matches its size, then has stb encode it as PNG and pass the bytes
 * through a callback into an open file. Failures from encoding, writing, flushing and closing are
 * gathered and judged together once the file is closed.
 */
#include "platform/gpu/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace velqa::platform::gpu {

namespace {

struct Sink {
  std::FILE* file;
  bool failed;
};

// The callback has no return value, so a short write is remembered in the sink for writePng() to
// check.
void toFile(void* ctx, void* data, int size) {
  auto* sink = static_cast<Sink*>(ctx);
  if (std::fwrite(data, 1, static_cast<size_t>(size), sink->file) != static_cast<size_t>(size)) {
    sink->failed = true;
  }
}

}  // namespace

bool writePng(const std::string& path, const Image& image, std::string* error) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    if (error) *error = "bad image";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  Sink sink{f, false};
  const int ok = stbi_write_png_to_func(toFile, &sink, image.width, image.height, 4,
                                        image.rgba.data(), image.width * 4);
  // Buffered bytes may fail to reach the file only now, so both results count.
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!ok || sink.failed || !flushed || !closed) {
    if (error) *error = ok ? std::strerror(errno) : "PNG encoding failed";
    return false;
  }
  return true;
}

}  // namespace velqa::platform::gpu
