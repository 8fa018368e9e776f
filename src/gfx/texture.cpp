/*
 * Builds textures from 8-bit pixels, float pixels or a painter, and copies them. Each factory
 * fills just one of the three sources, which isFloat and isPainted later tell apart.
 */
#include "gfx/texture.h"

namespace velqa::gfx {

std::shared_ptr<Texture> Texture::fromPixels(int width, int height, std::vector<uint8_t> rgba) {
  auto t = std::make_shared<Texture>();
  t->width_ = width;
  t->height_ = height;
  t->bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(rgba));
  return t;
}

std::shared_ptr<Texture> Texture::fromFloatPixels(int width, int height, std::vector<float> rgba) {
  auto t = std::make_shared<Texture>();
  t->width_ = width;
  t->height_ = height;
  t->float_ = std::make_shared<const std::vector<float>>(std::move(rgba));
  return t;
}

std::shared_ptr<Texture> Texture::painted(int width, int height, Painter painter) {
  auto t = std::make_shared<Texture>();
  t->width_ = width;
  t->height_ = height;
  t->painter_ = std::move(painter);
  t->premultiplied = true;
  return t;
}

std::shared_ptr<Texture> Texture::ownCopy() const {
  auto t = std::make_shared<Texture>();
  t->width_ = width_;
  t->height_ = height_;
  // Both pixel vectors are const behind shared pointers, so copying them copies no pixels and
  // neither texture can alter the other's picture.
  t->bytes_ = bytes_;
  t->float_ = float_;
  t->painter_ = painter_;
  t->premultiplied = premultiplied;
  t->wrapS = wrapS;
  t->wrapT = wrapT;
  t->linearFilter = linearFilter;
  t->mipmaps = mipmaps;
  t->colorSpace = colorSpace;
  t->equirectangular = equirectangular;
  t->repeat = repeat;
  t->offset = offset;
  t->userData = userData;
  // glTexture, sentVersion and the version counter stay at their defaults, so the copy starts
  // without the source's GPU object.
  t->shared = false;
  return t;
}

}  // namespace velqa::gfx
