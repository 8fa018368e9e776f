/*
 * Builds the shared scenery of the worlds: materials, ground, curved limbs, glows, animals, and
 * the scrolling fields of Scatter and Motes. The free functions mostly assemble an object and hang
 * it on a parent, leaving later movement to the caller; mergeParts can then fold a group's parts
 * into fewer meshes. Scatter and Motes keep their own items, draw their starting places at random,
 * and on each update scroll them toward the camera and wrap them back, so a fixed number of items
 * fills an endless path.
 */
#include "worlds/kit/scenery.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "worlds/pools.h"
#include "worlds/textures.h"

namespace velqa::worlds::kit {

namespace {
float f(double v) {
  return static_cast<float>(v);
}
}  // namespace

// Depth writing is off so that one glow does not hide another behind it; overlapping glows add
// their light instead. Both sides are drawn, so a flat piece shows from behind too.
std::shared_ptr<gfx::Material> additive(const gfx::Color& colour, double opacity) {
  auto m = gfx::Material::basic(colour, f(opacity));
  m->transparent = true;
  m->blending = gfx::Blending::Additive;
  m->depthWrite = false;
  m->side = gfx::Side::Double;
  return m;
}

// The surface colour doubles as the emissive colour, so the object keeps its hue when the scene's
// lights are low.
std::shared_ptr<gfx::Material> lit(uint32_t hex, double emissive, float roughness) {
  auto m = gfx::Material::standard(gfx::Color::hex(hex), roughness);
  m->emissive = gfx::Color::hex(hex);
  m->emissiveIntensity = f(emissive);
  return m;
}

// The ground reaches from z 40, behind the camera, to 40 - depth: a depth of 400 puts the centre
// at -160 and the far edge at -360.
std::shared_ptr<gfx::Mesh> addGround(gfx::Scene& scene, uint32_t colour, double width,
                                     double depth) {
  auto g = gfx::makeMesh(gfx::geometry::plane(f(width), f(depth)),
                         gfx::Material::standard(gfx::Color::hex(colour), 0.95f));
  // A plane is built upright, so a quarter turn about x lays it flat with its face up.
  g->rotation.x = -gfx::PI / 2;
  // Just below a street's own ground and road, so the two never fight for depth.
  g->position = {0, -0.12f, f(40 - depth / 2)};
  scene.add(g);
  return g;
}

// Sweeps a ring of `sides` points along a quadratic curve, then joins the rings into a closed
// tube. `bend` is a control point that the curve is pulled toward, not one it passes through: with
// 0, 2 and 0 along one axis, the middle lies at 1. It needs at least one ring step and three
// sides, and `bend` must differ from both ends, because the tangent vanishes at an end it
// coincides with.
gfx::GeometryPtr limb(const gfx::Vec3& from, const gfx::Vec3& bend, const gfx::Vec3& to, double r0,
                      double r1, int rings, int sides) {
  using gfx::Vec3;
  const auto at = [&](float u) {
    const float a = (1 - u) * (1 - u), b = 2 * u * (1 - u), c = u * u;
    return from * a + bend * b + to * c;
  };
  const auto tangentAt = [&](float u) {
    return (bend - from) * (2 * (1 - u)) + (to - bend) * (2 * u);
  };
  std::vector<float> pos, uv;
  std::vector<uint32_t> index;
  // A frame carried along the curve (no twist where the tangent turns): the side vector is
  // kept square to the tangent step by step.
  Vec3 side = gfx::cross(tangentAt(0), {0, 1, 0});
  // A vertical start is parallel to the y axis and its cross product is zero, so the x axis serves
  // instead.
  if (gfx::length(side) < 1e-4f) side = gfx::cross(tangentAt(0), {1, 0, 0});
  for (int r = 0; r <= rings; ++r) {
    const float u = static_cast<float>(r) / static_cast<float>(rings);
    const Vec3 c = at(u);
    const Vec3 tg = gfx::normalize(tangentAt(u));
    // Taking out the part of the last side vector that lies along the new tangent keeps the ring
    // square to the curve with the least turning.
    side = gfx::normalize(side - tg * gfx::dot(side, tg));
    const Vec3 up = gfx::cross(tg, side);
    // The radius runs evenly in u: from 0.4 to 0.2 it is 0.3 halfway.
    const float radius = f32(r0 + (r1 - r0) * u);
    for (int k = 0; k < sides; ++k) {
      const float a = 2 * gfx::PI * static_cast<float>(k) / static_cast<float>(sides);
      const Vec3 p = c + (side * std::cos(a) + up * std::sin(a)) * radius;
      pos.insert(pos.end(), {p.x, p.y, p.z});
      uv.insert(uv.end(), {static_cast<float>(k) / static_cast<float>(sides), u});
    }
  }
  for (int r = 0; r < rings; ++r) {
    for (int k = 0; k < sides; ++k) {
      const uint32_t a = static_cast<uint32_t>(r * sides + k);
      // The modulo joins the last point of a ring to its first, without a second row of vertices
      // at the seam. With 6 sides, r = 1 and k = 5 give a = 11, b = 6, na = 17 and nb = 12.
      const uint32_t b = static_cast<uint32_t>(r * sides + (k + 1) % sides);
      const uint32_t na = a + static_cast<uint32_t>(sides), nb = b + static_cast<uint32_t>(sides);
      index.insert(index.end(), {a, b, nb, a, nb, na});
    }
  }
  // The two ends closed by a fan around their centres.
  for (int end = 0; end < 2; ++end) {
    const Vec3 c = at(static_cast<float>(end));
    // Read before the centre is appended, so it is the index that vertex is about to get.
    const uint32_t centre = static_cast<uint32_t>(pos.size() / 3);
    pos.insert(pos.end(), {c.x, c.y, c.z});
    uv.insert(uv.end(), {0.5f, static_cast<float>(end)});
    // The first vertex of the end's ring: 0 for the start, and 4 x 6 = 24 for the far end of a
    // limb with 4 ring steps and 6 sides.
    const uint32_t ring = static_cast<uint32_t>(end * rings * sides);
    for (int k = 0; k < sides; ++k) {
      const uint32_t a = ring + static_cast<uint32_t>(k);
      const uint32_t b = ring + static_cast<uint32_t>((k + 1) % sides);
      // The two fans wind in opposite directions so that both caps face outward.
      if (end == 0) {
        index.insert(index.end(), {centre, b, a});
      } else {
        index.insert(index.end(), {centre, a, b});
      }
    }
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  g->setAttribute("uv", 2, std::move(uv));
  g->index = std::move(index);
  // Normals are worked out from the positions and the index, so both must be set by now.
  g->computeVertexNormals();
  return g;
}

std::shared_ptr<gfx::Mesh> addPart(gfx::Object3D& parent, gfx::GeometryPtr g,
                                   std::shared_ptr<gfx::Material> m, const gfx::Vec3& at,
                                   const gfx::Euler& turn) {
  auto mesh = gfx::makeMesh(std::move(g), std::move(m));
  mesh->position = at;
  mesh->rotation = turn;
  parent.add(mesh);
  return mesh;
}

// Each sprite gets a material of its own, so it can be faded or coloured apart from the rest. The
// sprites stay at the parent's origin until the caller places them.
std::vector<std::shared_ptr<gfx::Sprite>> glowSprites(gfx::Object3D& parent, int count, double w,
                                                      double h,
                                                      const std::function<gfx::Color(int)>& colour,
                                                      double opacity) {
  std::vector<std::shared_ptr<gfx::Sprite>> out;
  for (int k = 0; k < count; ++k) {
    out.push_back(
        gfx::makeSprite(gfx::Material::sprite(glowTexture(), colour(k), f(opacity)), f(w), f(h)));
    parent.add(out.back());
  }
  return out;
}

std::vector<std::shared_ptr<gfx::Sprite>> mistBank(gfx::Object3D& parent, int count,
                                                   uint32_t colour, double opacity) {
  auto mists = glowSprites(
      parent, count, 46, 7, [&](int) { return gfx::Color::hex(colour); }, opacity);
  // Sprites alternate sides, moving outward and ahead. With a count of 8, k = 0 is at x -5, z -20
  // and k = 1 at x 6.5, z -40.
  for (int k = 0; k < count; ++k)
    mists[k]->position = {f((k % 2 ? 1 : -1) * (5 + k * 1.5)), 1.4f, f(-20 - k * 160.0 / count)};
  return mists;
}

// The animal's head points along -x and its feet rest at y 0, so the group can be set at ground
// height and scaled without lifting off. The parts share one coat material, which lets mergeParts
// join them. It starts hidden; the caller makes it visible.
gfx::ObjectPtr quadruped(gfx::Object3D& parent, std::shared_ptr<gfx::Material> coat, double scale,
                         double graze) {
  namespace geo = gfx::geometry;
  auto g = gfx::makeGroup();
  addPart(*g, geo::capsule(0.6f, 1.7f), coat, {0, 1.7f, 0}, {0, 0, gfx::PI / 2});
  const double tilt = 0.9 - 1.6 * graze;  // the neck leans forward and, grazing, down
  addPart(*g, geo::cylinder(0.18f, 0.26f, 1.4f), coat, {-1.35f, f(1.7 + 0.5 * std::cos(tilt)), 0},
          {0, 0, f(tilt)});
  addPart(*g, geo::sphere(0.32f, 8, 6), coat, {-1.9f, f(1.7 + 1.1 * std::cos(tilt)), 0});
  // k < 2 picks the front pair and k % 2 the side, which covers the four corners.
  for (int k = 0; k < 4; ++k)
    addPart(*g, geo::cylinder(0.08f, 0.1f, 1.5f), coat,
            {f(k < 2 ? -0.8 : 0.8), 0.75f, f(k % 2 ? 0.3 : -0.3)});
  g->scale = {f(scale), f(scale), f(scale)};
  g->visible = false;
  parent.add(g);
  return g;
}

Flapper flyer(gfx::Object3D& parent, const FlapperConfig& config, WorldRandom& random,
              double glow) {
  Flapper fl = makeFlapper(parent, config, random);
  fl.left->material->emissive = gfx::Color::hex(config.color);
  fl.left->material->emissiveIntensity = f(glow);
  return fl;
}

// The pose depends only on the arguments and the seed, so nothing accumulates between frames. The
// seed shifts the phase, so flyers with different seeds do not beat in step; `beat` scales the
// stroke.
void fly(Flapper& fl, const gfx::Vec3& at, double heading, double t, double rate, double beat) {
  fl.group->position = at;
  fl.group->rotation.y = f(heading);
  flapWings(fl, std::sin(t * rate + fl.seed) * beat);
}

// Joins the group's direct child meshes that share a material into one mesh per material, which
// saves draw calls. Call it once the parts are in their final places: a pointer kept to a merged
// part no longer moves anything in the group. Sharing is judged by the material object, so two
// equal but separate materials stay apart.
void mergeParts(gfx::Object3D& group) {
  struct Batch {
    std::vector<gfx::GeometryPtr> parts;
    std::vector<const gfx::Object3D*> meshes;
    bool castShadow = false, receiveShadow = false;
  };
  std::vector<std::pair<const gfx::Material*, Batch>> batches;
  // Holds a reference to each material, so it outlives the removal of the meshes that used it.
  std::map<const gfx::Material*, std::shared_ptr<gfx::Material>> materials;
  for (const auto& child : group.children()) {
    // A mesh with children is left alone, since removing it would take its children out of the
    // group as well.
    if (child->kind() != gfx::ObjectKind::Mesh || !child->children().empty()) continue;
    auto& mesh = static_cast<gfx::Mesh&>(*child);
    const gfx::Material* key = mesh.material.get();
    auto it =
        std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == key; });
    if (it == batches.end()) {
      batches.push_back({key, {}});
      it = batches.end() - 1;
    }
    materials[key] = mesh.material;
    // The geometry may be shared with other meshes, so the part's transform is baked into a copy.
    auto g = mesh.geometry->clone();
    g->applyMatrix(mesh.localMatrix());
    it->second.parts.push_back(std::move(g));
    it->second.meshes.push_back(&mesh);
    // One part that casts a shadow makes the whole merged mesh cast; receiving works the same way.
    it->second.castShadow = it->second.castShadow || mesh.castShadow;
    it->second.receiveShadow = it->second.receiveShadow || mesh.receiveShadow;
  }
  // Removal waits for this second pass, because changing the children while looping over them
  // would upset the first.
  for (auto& [key, batch] : batches) {
    if (batch.parts.size() < 2) continue;
    for (const gfx::Object3D* m : batch.meshes) group.remove(m);
    auto merged = std::make_shared<gfx::Mesh>(gfx::geometry::merge(batch.parts), materials[key]);
    merged->castShadow = batch.castShadow;
    merged->receiveShadow = batch.receiveShadow;
    group.add(merged);
  }
}

// p is held to 0..1, so a progress below 0 stays at `from` and one above 1 at `to`.
gfx::Vec3 along(const gfx::Vec3& from, const gfx::Vec3& to, double p) {
  return from + (to - from) * f(std::clamp(p, 0.0, 1.0));
}

// ---- Scatter ----

Scatter::Scatter(gfx::Scene& scene, std::vector<ScatterPart> parts, const ScatterConfig& config,
                 WorldRandom& random)
    : parts_(std::move(parts)), cfg_(config), rnd_(random) {
  // There is one instanced mesh per part, and index i in each of them belongs to item i, which
  // keeps the parts of an item together.
  for (const ScatterPart& p : parts_) {
    meshes_.push_back(std::make_shared<gfx::InstancedMesh>(p.geometry, p.material, cfg_.count));
    scene.add(meshes_.back());
  }
  items_.resize(static_cast<size_t>(cfg_.count));
  for (Item& it : items_) {
    place(it);
    // The depths are spread over the whole span from the start: limit 10 and span 200 give -190 to
    // 10.
    it.z = cfg_.limit - rnd_() * cfg_.span;
  }
  // Writes the first matrices, so the items stand in place before a frame has moved them.
  update(0);
}

// Leaves z alone, because the constructor and the scrolling set it. With nearX 8 and farX 30,
// draws of 0.2 and 0.5 give x = -(8 + 11) = -19.
void Scatter::place(Item& it) {
  const double side = cfg_.bothSides ? (rnd_() < 0.5 ? -1 : 1) : 1;
  it.x = side * (cfg_.nearX + rnd_() * (cfg_.farX - cfg_.nearX));
  it.scale = cfg_.scaleMin + rnd_() * (cfg_.scaleMax - cfg_.scaleMin);
  it.yaw = rnd_() * 2 * M_PI;
}

void Scatter::update(double move, const BendFn& bend, const LeanFn& lean) {
  for (int i = 0; i < count(); ++i) {
    Item& it = items_[i];
    // A wrapped item draws a new place, size and yaw, so the same row does not come round again. A
    // parallax of 0.5 scrolls the field at half the travel.
    if (scrollZ(it.z, move * cfg_.parallax, cfg_.limit, cfg_.span)) place(it);
    const Lean l = lean ? lean(i, it.x, it.z) : Lean{};
    // The bend goes into the drawn position and not into it.x, which would otherwise drift further
    // each frame.
    const gfx::Vec3 at{f(it.x + (bend ? bend(it.z) : 0)), f(cfg_.y), f(it.z)};
    const float s = f(it.scale);
    const gfx::Mat4 base = gfx::Mat4::compose(
        at, gfx::Quat::fromEuler({f(l.forward), f(it.yaw), f(l.side)}), {s, s, s});
    for (size_t k = 0; k < parts_.size(); ++k) {
      // The lift is applied inside the item's own frame, so it leans and scales with it: a lift of
      // 2 at scale 1.5 raises the part by 3.
      meshes_[k]->setMatrixAt(i, base * gfx::Mat4::translationOf({0, f(parts_[k].lift), 0}));
    }
  }
}

// ---- Motes ----

Motes::Motes(gfx::Object3D& parent, const MotesConfig& config, WorldRandom& random) : cfg_(config) {
  // The scaled count may differ from the configured one, so update() loops over phase_ and not
  // over cfg_.count.
  const int n = scaleCount(cfg_.count);
  std::vector<float> pos(static_cast<size_t>(n) * 3);
  phase_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    pos[i * 3] = f((random() - 0.5) * cfg_.width);
    pos[i * 3 + 1] = f(cfg_.yMin + random() * (cfg_.yMax - cfg_.yMin));
    pos[i * 3 + 2] = f(cfg_.nearZ - random() * cfg_.depth);
    phase_[i] = f(random() * 2 * M_PI);
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  points_ = addGlowPoints(parent, g, glowTexture(), gfx::Color::hex(cfg_.colour), cfg_.size);
}

void Motes::update(double dt, double move, double t, double opacity, double rise) {
  gfx::BufferAttribute& pos = *points_->geometry->attribute("position");
  const double height = cfg_.yMax - cfg_.yMin;
  // Fall and rise oppose each other: a fall of 0.3 with a rise of 0.5 drifts up at 0.2, and equal
  // values leave only the wander.
  const double vy = -cfg_.fall + rise;
  for (int i = 0; i < static_cast<int>(phase_.size()); ++i) {
    gfx::Vec3 p = pos.vec3(i);
    const double ph = phase_[i];
    // The random phase keeps neighbours from swaying together. The sideways sway swings back by
    // itself, so x needs no wrap.
    p.x += f(std::sin(t * 0.7 + ph) * cfg_.wander * dt);
    p.y += f((vy + std::cos(t * 0.9 + ph * 1.3) * cfg_.wander * 0.5) * dt);
    p.z += f(move * cfg_.parallax);
    // Wrapping by the full height keeps the overshoot and so the even spread. One wrap a frame is
    // enough while a step stays below the height.
    if (p.y > cfg_.yMax) p.y -= f(height);
    if (p.y < cfg_.yMin) p.y += f(height);
    // With nearZ 10 and depth 100, a mote at 10.5 goes to -89.5.
    if (p.z > cfg_.nearZ) p.z -= f(cfg_.depth);
    pos.setVec3(i, p);
  }
  pos.needsUpdate();
  points_->material->opacity = f(std::clamp(opacity, 0.0, 1.0));
}

}  // namespace velqa::worlds::kit
