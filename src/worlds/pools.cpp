/*
 * Runs short-lived effects from fixed sets of members, and builds and poses a winged creature. In
 * every pool a negative age marks a free member: firing sets it to 0, and update() advances it,
 * draws from it and returns it to -1 when its life is over. Free members stay in the scene but are
 * hidden by black colour or zero opacity. Firing mostly records state, so a new effect shows only
 * after the next update(). Bursts address an emitter by index and restart it, while streaks and
 * bolts take the first free member.
 */
#include "worlds/pools.h"

#include <cmath>

namespace velqa::worlds {

using gfx::Color;
using gfx::Vec3;

std::shared_ptr<gfx::Points> addGlowPoints(gfx::Object3D& parent, gfx::GeometryPtr g,
                                           const gfx::TexturePtr& glow, const gfx::Color& colour,
                                           double size) {
  auto m = gfx::Material::points(colour, static_cast<float>(size), true);
  m->map = glow;
  // Must be read before g is moved into the points below, as the pointer is empty after that.
  m->vertexColors = g->hasAttribute("color");
  m->blending = gfx::Blending::Additive;
  m->transparent = true;
  m->depthWrite = false;
  auto points = std::make_shared<gfx::Points>(std::move(g), m);
  // The pool moves vertices after construction, so culling by bounds taken from the starting
  // positions could hide points that are in view.
  points->frustumCulled = false;
  points->userData.setFlag("velqaDetailApplied");
  parent.add(points);
  return points;
}

// ---- Bursts ----

BurstPool::BurstPool(gfx::Object3D& parent, const gfx::TexturePtr& glow, int emitters,
                     int particles, BurstConfig config, WorldRandom& random)
    : cfg_(config), rnd_(random), particles_(scaleCount(particles)) {
  emitters_.resize(static_cast<size_t>(std::max(0, emitters)));
  // particles_ is already the scaled count here, so the buffers, the loops and
  // particlesPerEmitter() agree. A negative emitter count was clamped to 0, which leaves the
  // buffers empty.
  const size_t n = emitters_.size() * particles_;
  velocity_.assign(n * 3, 0.0f);
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::vector<float>(n * 3, 0.0f));
  g->setAttribute("color", 3, std::vector<float>(n * 3, 0.0f));
  points_ = addGlowPoints(parent, g, glow, {1, 1, 1}, cfg_.size);
  for (size_t e = 0; e < emitters_.size(); ++e) park(static_cast<int>(e));
}

// An index out of range counts as not idle, so a caller that waits for idle() won't pick it.
bool BurstPool::idle(int e) const {
  return e >= 0 && e < static_cast<int>(emitters_.size()) && emitters_[e].age < 0;
}

// Each emitter owns one contiguous run of vertices: at 50 particles, emitter 2 holds 100 to 149.
// Black adds nothing under additive blending, so parked points are invisible wherever they lie.
void BurstPool::park(int e) {
  gfx::BufferAttribute& pos = *points_->geometry->attribute("position");
  gfx::BufferAttribute& col = *points_->geometry->attribute("color");
  for (int p = 0; p < particles_; ++p) {
    const int i = e * particles_ + p;
    pos.setVec3(i, {0, -40, 0});
    col.setVec3(i, {0, 0, 0});
  }
  pos.needsUpdate();
  col.needsUpdate();
}

// An index out of range is ignored. Restarting a live emitter reuses the same particles, so its
// earlier burst vanishes at once.
void BurstPool::burst(int e, double x, double y, double z, const BurstParams& p) {
  if (e < 0 || e >= static_cast<int>(emitters_.size())) return;
  Emitter& em = emitters_[e];
  em.age = 0;
  em.color = p.color;
  em.glow = p.glow;
  // With up = 4 and no explicit jitter this is 1.6, so particles leave at upward speeds from 4 to
  // 5.6.
  const double upJitter = p.upJitter.value_or(p.up * 0.4);
  gfx::BufferAttribute& pos = *points_->geometry->attribute("position");
  for (int k = 0; k < particles_; ++k) {
    const int i = e * particles_ + k;
    // theta spreads the directions evenly, and q scales the sideways speed between 0 and lateral.
    // As q isn't corrected for area, particles gather towards the middle.
    const double theta = rnd_() * 2 * M_PI, q = rnd_();
    velocity_[i * 3] = static_cast<float>(std::cos(theta) * q * p.lateral);
    velocity_[i * 3 + 1] = static_cast<float>(p.up + rnd_() * upJitter);
    velocity_[i * 3 + 2] = static_cast<float>(std::sin(theta) * q * p.lateral + p.driftZ);
    pos.setVec3(i, {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
  }
  pos.needsUpdate();
}

void BurstPool::update(double dt, double moveZ) {
  gfx::BufferAttribute& pos = *points_->geometry->attribute("position");
  gfx::BufferAttribute& col = *points_->geometry->attribute("color");
  bool changed = false;
  for (size_t e = 0; e < emitters_.size(); ++e) {
    Emitter& em = emitters_[e];
    if (em.age < 0) continue;
    em.age += dt;
    const double k = em.age / cfg_.life;
    if (k >= 1) {
      em.age = -1;
      // park() flags the buffers itself, so a frame in which emitters only expire still reaches
      // the upload although changed stays false.
      park(static_cast<int>(e));
      continue;
    }
    changed = true;
    // Squaring makes the light drop fast at first: halfway through its life a burst shows a
    // quarter of its colour.
    const double fade = (1 - k) * (1 - k);
    for (int p = 0; p < particles_; ++p) {
      const size_t i = e * particles_ + p;
      velocity_[i * 3 + 1] -= static_cast<float>(cfg_.gravity * dt);
      Vec3 v = pos.vec3(static_cast<int>(i));
      v.x += velocity_[i * 3] * static_cast<float>(dt);
      v.y += velocity_[i * 3 + 1] * static_cast<float>(dt);
      // moveZ is the distance travelled this frame, not a speed, so it isn't multiplied by dt.
      v.z += velocity_[i * 3 + 2] * static_cast<float>(dt) + static_cast<float>(moveZ);
      // Only the position is clamped. The sideways velocity stays, so particles that reach the
      // floor slide on until they fade.
      if (cfg_.floorY) v.y = std::max(v.y, static_cast<float>(*cfg_.floorY));
      pos.setVec3(static_cast<int>(i), v);
      col.setVec3(static_cast<int>(i), {static_cast<float>(em.color.r * fade * em.glow.r),
                                        static_cast<float>(em.color.g * fade * em.glow.g),
                                        static_cast<float>(em.color.b * fade * em.glow.b)});
    }
  }
  if (changed) {
    pos.needsUpdate();
    col.needsUpdate();
  }
}

// ---- Streaks ----

StreakPool::StreakPool(gfx::Object3D& parent, StreakConfig config) : cfg_(config) {
  for (int i = 0; i < cfg_.count; ++i) {
    Streak s;
    auto g = std::make_shared<gfx::Geometry>();
    // Six floats are two vertices, the head and the tail, which update() rewrites.
    g->setAttribute("position", 3, std::vector<float>(6, 0.0f));
    auto m = gfx::Material::basic(Color::hex(cfg_.color), 0);
    m->blending = gfx::Blending::Additive;
    m->transparent = true;
    m->depthWrite = false;
    s.line = std::make_shared<gfx::Line>(g, m, true);
    s.line->frustumCulled = false;
    parent.add(s.line);
    streaks_.push_back(std::move(s));
  }
}

// Only state is set here; the line keeps zero opacity until update() places it, so the last
// flight's vertices never flash up.
bool StreakPool::fire(double x, double y, double z, double vx, double vy, double vz) {
  for (Streak& s : streaks_) {
    if (s.life >= 0) continue;
    s.life = 0;
    s.pos = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    s.vel = {static_cast<float>(vx), static_cast<float>(vy), static_cast<float>(vz)};
    return true;
  }
  return false;
}

void StreakPool::update(double dt) {
  for (Streak& s : streaks_) {
    if (s.life < 0) continue;
    s.life += dt;
    const double k = s.life / cfg_.life;
    if (k >= 1) {
      s.life = -1;
      s.line->material->opacity = 0;
      continue;
    }
    s.pos += s.vel * static_cast<float>(dt);
    gfx::BufferAttribute& p = *s.line->geometry->attribute("position");
    p.setVec3(0, s.pos);
    // The tail lies trail seconds of travel behind the head: at speed 100 and trail 0.12 the line
    // is 12 long. It isn't held at the launch point, so a new streak reaches back beyond it.
    p.setVec3(1, s.pos - s.vel * static_cast<float>(cfg_.trail));
    p.needsUpdate();
    // Opacity rises from 0 to 0.9 at mid-life and falls back to 0, so a streak neither pops in nor
    // out.
    s.line->material->opacity = static_cast<float>(std::sin(k * M_PI) * 0.9);
  }
}

int StreakPool::live() const {
  int n = 0;
  for (const Streak& s : streaks_) n += s.life >= 0 ? 1 : 0;
  return n;
}

// ---- Bolts ----

BoltPool::BoltPool(gfx::Object3D& parent, const gfx::TexturePtr& glow, BoltConfig config,
                   WorldRandom& random)
    : cfg_(config), rnd_(random) {
  for (int i = 0; i < cfg_.count; ++i) {
    Bolt b;
    auto g = std::make_shared<gfx::Geometry>();
    g->setAttribute("position", 3,
                    std::vector<float>(static_cast<size_t>(cfg_.segs + 1) * 3, 0.0f));
    auto m = gfx::Material::basic(Color::hex(cfg_.color), 0);
    m->blending = gfx::Blending::Additive;
    m->transparent = true;
    m->depthWrite = false;
    b.line = std::make_shared<gfx::Line>(g, m, false);
    b.line->frustumCulled = false;
    parent.add(b.line);
    b.glow = gfx::makeSprite(gfx::Material::sprite(glow, Color::hex(0xCDD8FF), 0), 18, 7);
    parent.add(b.glow);
    bolts_.push_back(std::move(b));
  }
}

// Takes the first free bolt and returns. When all are live, nothing is drawn and skyFlash isn't
// raised.
void BoltPool::strike(double x, double z) {
  for (Bolt& b : bolts_) {
    if (b.age >= 0) continue;
    b.age = 0;
    double px = x + (rnd_() - 0.5) * 10, pz = z + (rnd_() - 0.5) * 6;
    gfx::BufferAttribute& pos = *b.line->geometry->attribute("position");
    for (int s = 0; s <= cfg_.segs; ++s) {
      const double t = static_cast<double>(s) / cfg_.segs;
      const double y = cfg_.cloudY * (1 - t);
      // The path is a random walk whose pull to the target grows with t while its jitter shrinks.
      // With 16 segments, vertex 8 has t = 0.5: a pull of 27.5% and a jitter in x of up to 1.125
      // either way. The last vertex has no jitter but closes only 55% of the remaining gap, so it
      // lands near x, not exactly on it.
      px += (x - px) * t * 0.55 + (rnd_() - 0.5) * 4.5 * (1 - t);
      pz += (z - pz) * t * 0.55 + (rnd_() - 0.5) * 2.5 * (1 - t);
      pos.setVec3(s, {static_cast<float>(px), static_cast<float>(y), static_cast<float>(pz)});
    }
    pos.needsUpdate();
    b.glow->position = {static_cast<float>(x), 1.2f, static_cast<float>(z)};
    // Taking the maximum means strikes close together renew the flash instead of adding up.
    skyFlash = std::max(skyFlash, 1.0);
    return;
  }
}

void BoltPool::update(double dt) {
  for (Bolt& b : bolts_) {
    if (b.age < 0) continue;
    b.age += dt;
    const double k = b.age / 0.45;
    if (k >= 1) {
      b.age = -1;
      b.line->material->opacity = 0;
      b.glow->material->opacity = 0;
      continue;
    }
    // Over the 0.45 s life this is full light to about 0.11 s, a dip to 0.18 s, a second flash at
    // 0.8 to about 0.25 s, then a fade from 0.45 to 0.
    const double flicker = k < 0.25 ? 1 : (k < 0.4 ? 0.25 : (k < 0.55 ? 0.8 : 1 - k));
    b.line->material->opacity = static_cast<float>(flicker);
    b.glow->material->opacity = static_cast<float>(flicker * 0.5);
  }
  // Runs even with no live bolt, so the flash can outlast its strike. The exponential makes the
  // decay independent of the frame rate: 37% remains after 0.18 s.
  skyFlash *= std::exp(-dt / 0.18);
}

int BoltPool::live() const {
  int n = 0;
  for (const Bolt& b : bolts_) n += b.age >= 0 ? 1 : 0;
  return n;
}

Vec3 BoltPool::vertex(int b, int s) const {
  return bolts_.at(b).line->geometry->attribute("position")->vec3(s);
}
float BoltPool::lineOpacity(int b) const {
  return bolts_.at(b).line->material->opacity;
}

// ---- Flapper ----

Flapper makeFlapper(gfx::Object3D& parent, const FlapperConfig& c, WorldRandom& random) {
  Flapper f;
  f.group = gfx::makeGroup();
  auto mat = gfx::Material::standard(Color::hex(c.color), 1, 0);
  mat->side = gfx::Side::Double;
  if (c.bodyLen) {
    auto body = gfx::geometry::cone(static_cast<float>(*c.bodyLen * 0.125),
                                    static_cast<float>(*c.bodyLen), 4);
    body->rotateX(gfx::PI / 2);
    f.group->add(gfx::makeMesh(body, mat));
  }
  auto wing = gfx::geometry::plane(static_cast<float>(c.wingW), static_cast<float>(c.wingH));
  f.left = gfx::makeMesh(wing, mat);
  f.right = gfx::makeMesh(wing, mat);
  // An offset of 0.53 instead of half the width leaves a gap of 6% of a wing's width between the
  // wings, 0.144 for a width of 2.4.
  f.left->position.x = static_cast<float>(-c.wingW * 0.53);
  f.right->position.x = static_cast<float>(c.wingW * 0.53);
  f.axis = c.axis;
  if (c.axis == "x") {
    f.rest = -M_PI / 2;
    f.left->rotation.x = f.right->rotation.x = static_cast<float>(f.rest);
  }
  f.group->add(f.left);
  f.group->add(f.right);
  f.seed = random() * 2 * M_PI;
  parent.add(f.group);
  return f;
}

// The angle is measured from the rest pose and replaces the last one, so calls don't accumulate.
// Opposite signs mirror the wings, and an axis other than "x" turns them about y.
void flapWings(Flapper& f, double angle) {
  if (f.axis == "x") {
    f.left->rotation.x = static_cast<float>(f.rest + angle);
    f.right->rotation.x = static_cast<float>(f.rest - angle);
  } else {
    f.left->rotation.y = static_cast<float>(angle);
    f.right->rotation.y = static_cast<float>(-angle);
  }
}

}  // namespace velqa::worlds
