#include "gfx/material.h"

namespace velqa::gfx {

std::vector<TexturePtr*> Material::textureSlots() {
  std::vector<TexturePtr*> slots = {&map, &alphaMap, &emissiveMap, &bumpMap, &roughnessMap};
  for (auto& entry : textures) slots.push_back(&entry.second);
  return slots;
}

void Material::disposeTextures() {
  for (TexturePtr* t : textureSlots()) {
    if (*t && !(*t)->shared) (*t)->dispose();
  }
}

std::shared_ptr<Material> Material::standard(const Color& color, float roughness, float metalness) {
  auto m = std::make_shared<Material>(MaterialKind::Standard);
  m->color = color;
  m->roughness = roughness;
  m->metalness = metalness;
  return m;
}

std::shared_ptr<Material> Material::lambert(const Color& color) {
  auto m = std::make_shared<Material>(MaterialKind::Lambert);
  m->color = color;
  return m;
}

std::shared_ptr<Material> Material::basic(const Color& color, float opacity) {
  auto m = std::make_shared<Material>(MaterialKind::Basic);
  m->color = color;
  m->opacity = opacity;
  m->transparent = opacity < 1;
  return m;
}

std::shared_ptr<Material> Material::sprite(const TexturePtr& map, const Color& color, float opacity,
                                           Blending blending) {
  auto m = std::make_shared<Material>(MaterialKind::Sprite);
  m->map = map;
  m->color = color;
  m->opacity = opacity;
  m->transparent = true;
  m->blending = blending;
  m->depthWrite = false;
  return m;
}

std::shared_ptr<Material> Material::points(const Color& color, float size, bool sizeAttenuation) {
  auto m = std::make_shared<Material>(MaterialKind::Points);
  m->color = color;
  m->size = size;
  m->sizeAttenuation = sizeAttenuation;
  return m;
}

}  // namespace velqa::gfx
