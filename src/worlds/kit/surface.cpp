/*
 * Shapes a ground grid from a height function and animates a fixed pool of spreading rings. The
 * grid keeps its rest x and z apart from the mesh, so each re-height starts from the same flat
 * layout. Rolling splits the travel into whole rows, which re-sample the heights, and a remainder,
 * which only shifts the mesh. A ring is free while its age is negative: starting claims it, and
 * updating ages, fades and frees it.
 */
#include "worlds/kit/surface.h"

#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds::kit {

HeightGrid::HeightGrid(gfx::Object3D& parent, double width, double depth, int cols, int rows,
                       std::shared_ptr<gfx::Material> material, double centreZ) {
  auto g = gfx::geometry::plane(static_cast<float>(width), static_cast<float>(depth), cols, rows);
  gfx::BufferAttribute& pos = *g->attribute("position");
  const int n = g->vertexCount();
  base_.resize(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    // The plane stands in x-y; laid down, its +y edge is the far one.
    const gfx::Vec3 p = pos.vec3(i);
    base_[i * 2] = p.x;
    // With depth 10 and centreZ -20, the edge at y 5 lands at z -25.
    base_[i * 2 + 1] = static_cast<float>(-p.y + centreZ);
  }
  rowDepth_ = depth / rows;
  mesh_ = std::make_shared<gfx::Mesh>(g, std::move(material));
  mesh_->frustumCulled = false;
  mesh_->receiveShadow = true;
  parent.add(mesh_);
  update([](double, double) { return 0.0; });
}

void HeightGrid::update(const HeightFn& height) {
  gfx::Geometry& g = *mesh_->geometry;
  gfx::BufferAttribute& pos = *g.attribute("position");
  for (int i = 0; i < vertexCount(); ++i) {
    const float x = base_[i * 2], z = base_[i * 2 + 1];
    pos.setVec3(i, {x, static_cast<float>(height(x, z)), z});
  }
  pos.needsUpdate();
  g.computeVertexNormals();
}

bool HeightGrid::roll(const HeightFn& heightAtRest, double scroll) {
  const long rows = static_cast<long>(std::floor(scroll / rowDepth_));
  // With rows 2 deep, a scroll of 5 gives 2 whole rows: the mesh moves to z 1 and heights are
  // sampled at z - 4. A vertex then stands at z + 1 and shows the rest shape at z + 1 - 5, so the
  // two parts agree.
  const double whole = static_cast<double>(rows) * rowDepth_;
  mesh_->position.z = static_cast<float>(scroll - whole);
  if (rows == rolledRows_) return false;
  rolledRows_ = rows;
  update([&](double x, double z) { return heightAtRest(x, z - whole); });
  return true;
}

Ripples::Ripples(gfx::Object3D& parent, int count, const gfx::Color& colour, double grow,
                 double peak)
    : grow_(grow), peak_(peak) {
  auto g = gfx::geometry::ring(0.85f, 1, 40);
  for (int i = 0; i < count; ++i) {
    // The rings share one geometry, but each needs its own material because they fade separately.
    auto m = gfx::Material::basic(colour, 0);
    m->blending = gfx::Blending::Additive;
    m->transparent = true;
    m->depthWrite = false;
    m->side = gfx::Side::Double;
    Ring r;
    r.mesh = std::make_shared<gfx::Mesh>(g, m);
    r.mesh->rotation.x = static_cast<float>(-M_PI / 2);
    r.mesh->visible = false;
    parent.add(r.mesh);
    rings_.push_back(std::move(r));
  }
}

bool Ripples::start(double x, double y, double z, double life) {
  for (Ring& r : rings_) {
    if (r.age >= 0) continue;
    r.age = 0;
    r.life = life;
    r.mesh->position = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    r.mesh->visible = true;
    return true;
  }
  return false;
}

void Ripples::update(double dt, double moveZ) {
  for (Ring& r : rings_) {
    if (r.age < 0) continue;
    r.age += dt;
    const double k = r.age / r.life;
    if (k >= 1) {
      r.age = -1;
      r.mesh->visible = false;
      continue;
    }
    // The geometry's outer radius is 1, so the scale is the radius itself. Halfway through life
    // the defaults give 0.6 + 14 x 0.5 = 7.6 and an opacity of 0.55 x 0.25 = 0.1375.
    const float radius = static_cast<float>(0.6 + grow_ * k);
    r.mesh->scale = {radius, radius, radius};
    r.mesh->position.z += static_cast<float>(moveZ);
    r.mesh->material->opacity = static_cast<float>(peak_ * (1 - k) * (1 - k));
  }
}

int Ripples::live() const {
  int n = 0;
  for (const Ring& r : rings_) n += r.age >= 0;
  return n;
}

}  // namespace velqa::worlds::kit
