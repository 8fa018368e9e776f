/*
 * Flies a swarm of glowing points from one figure to the next above a palace, lit by the music.
 * The build stages set up the scene and pick the first figure; after that tick() rewrites the
 * position and colour of every drone each frame. from_ and to_ hold the old and new figures as
 * offsets from the show centre, both n_ long, and the morph clock gives the blend between them.
 * Within a tick the clock, ripple, source clusters and pulses are brought up to date first,
 * because the drone loop at the end reads them all.
 */
#include "worlds/drone_show/drone_show.h"

#include <algorithm>
#include <cmath>

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
using gfx::Vec3;
using kit::f32;
namespace geo = gfx::geometry;
using namespace drones;

namespace drones {

// The indices carry on after the geometric cases 0 to 10 of formationPoint() and also subscript
// GlyphPoints, so each must be unique and below FORMATIONS. The list is static, which keeps the
// pointers from glyphOf() valid.
const std::vector<GlyphFormation>& glyphFormations() {
  static const std::vector<GlyphFormation> list = {
      {11, "u1f409", 0.3, 0.3}, {12, "u1f98b", 0.3, 0.3}, {13, "u1f985", 0.3, 0.3},
      {14, "u1f984", 0.3, 0.3}, {15, "velqa", 0.26, 0.4}, {16, "u1f496", 0.3, 0.3},
      {17, "u2b50", 0.3, 0.3},  {18, "u1f3b5", 0.3, 0.3}, {19, "u26a1", 0.3, 0.3},
  };
  return list;
}

namespace {
const GlyphFormation* glyphOf(int index) {
  for (const GlyphFormation& g : glyphFormations()) {
    if (g.index == index) return &g;
  }
  return nullptr;
}

// Drone i walks the edges (a[k], b[k]) of `vertices`, edge i mod count, at the fraction of its
// turn around the figure.
Vec3 walkEdges(const std::vector<Vec3>& vertices, const std::vector<std::pair<int, int>>& edges,
               int i, int n) {
  const int e = static_cast<int>(edges.size());
  // i / e is already a whole number: how many full rounds of the edges came before this drone.
  // With 3600 drones on 12 edges there are 300 rounds, so the last drone sits at 299/300 and the
  // end vertex is left to the edges that start there. The max avoids dividing by zero when there
  // are fewer drones than edges.
  const double frac = std::floor(i / e) / std::max(1.0, std::floor(double(n) / e));
  const Vec3 a = vertices[edges[i % e].first], b = vertices[edges[i % e].second];
  return a + (b - a) * f32(frac);
}
}  // namespace

bool isGlyphFormation(int index) {
  return glyphOf(index) != nullptr;
}

GlyphPoints loadGlyphPoints() {
  GlyphPoints pts;
  for (const GlyphFormation& g : glyphFormations()) {
    // A mask that cannot be had leaves its entry empty, which drawable() reports as not flyable.
    if (auto mask = kit::glyphMask(g.mask)) pts[g.index] = kit::maskPoints(*mask);
  }
  return pts;
}

bool drawable(int index, const GlyphPoints& glyphs) {
  return !isGlyphFormation(index) || !glyphs[index].empty();
}

// The result depends only on the arguments, so a drone gets the same place each time a figure is
// filled. n must be above zero. Flat figures take their depth from wob, at most 1.5 either way, so
// that they do not collapse to a sheet when the camera moves round.
Vec3 formationPoint(int index, int i, int n, const GlyphPoints& glyphs) {
  const double t = double(i) / n;
  const auto wob = [i](double c) { return 1.5 * std::sin(c * i); };
  switch (index) {
    case 0: {  // sphere shell
      // Stepping the cosine evenly, not the angle, keeps the drones from crowding at the poles: t
      // = 0 is the bottom, t = 0.25 gives y = -13 and t = 0.5 the equator.
      const double phi = std::acos(2 * t - 1), th = 2.39996 * i;
      return {f32(26 * std::sin(phi) * std::cos(th)), f32(26 * std::cos(phi)),
              f32(15.6 * std::sin(phi) * std::sin(th))};
    }
    case 1: {  // double helix
      // Three full turns over the height; odd drones are half a turn ahead, which makes the second
      // strand.
      const double a = 6 * M_PI * t + M_PI * (i % 2);
      return {f32(14 * std::cos(a)), f32(52 * (t - 0.5)), f32(8.4 * std::sin(a))};
    }
    case 2: {  // flower of life
      constexpr double D = 8.6;
      // Nineteen centres: the middle, six at D, six at 2D and six between those at about 1.732 D.
      // The circles have radius D too, so neighbours pass through each other's centres.
      std::vector<std::pair<double, double>> c = {{0, 0}};
      for (int k = 0; k < 6; ++k)
        c.emplace_back(D * std::cos(k * M_PI / 3), D * std::sin(k * M_PI / 3));
      for (int k = 0; k < 6; ++k)
        c.emplace_back(2 * D * std::cos(k * M_PI / 3), 2 * D * std::sin(k * M_PI / 3));
      for (int k = 0; k < 6; ++k)
        c.emplace_back(1.732 * D * std::cos((k + 0.5) * M_PI / 3),
                       1.732 * D * std::sin((k + 0.5) * M_PI / 3));
      const auto& cc = c[i % 19];
      // With 3600 drones each circle has 189 steps; the nine drones left over reach a full turn
      // and land on the starting point of their circle.
      const double u = std::floor(i / 19) / std::max(1.0, std::floor(n / 19.0)) * 2 * M_PI;
      return {f32(cc.first + D * std::cos(u)), f32(cc.second + D * std::sin(u)), f32(wob(3.1))};
    }
    case 3: {  // merkaba
      constexpr float R = 17;
      std::vector<Vec3> v = {{0, R, 0},
                             {0.94f * R, -0.33f * R, 0},
                             {-0.47f * R, -0.33f * R, 0.82f * R},
                             {-0.47f * R, -0.33f * R, -0.82f * R}};
      // The second tetrahedron is the first turned half round the x axis, so it points down
      // through the other. Its vertices are 4 to 7, hence the + 4 on its edges.
      for (int k = 0; k < 4; ++k) v.push_back({v[k].x, -v[k].y, -v[k].z});
      std::vector<std::pair<int, int>> edges;
      for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) edges.emplace_back(a, b);
      for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) edges.emplace_back(a + 4, b + 4);
      return walkEdges(v, edges, i, n);
    }
    case 4: {  // golden spiral, two arms
      const int arm = i % 2;
      const double u = std::floor(i / 2) / (n / 2.0) * 4 * M_PI;
      // The radius grows by 1.618 each quarter turn. Two turns are eight quarters, so it runs from
      // 0.88 to about 41.
      const double r = 0.88 * std::pow(1.618, u / (M_PI / 2));
      const double a = u + M_PI * arm;
      return {f32(r * std::cos(a)), f32(r * std::sin(a)), f32(wob(2.3))};
    }
    case 5: {  // torus knot (2, 3)
      const double u = 2 * M_PI * t, q = 14 + 4.5 * std::cos(3 * u);
      return {f32(q * std::cos(2 * u)), f32(0.8 * q * std::sin(2 * u)), f32(4.5 * std::sin(3 * u))};
    }
    case 6: {  // rose, five petals
      // Half a turn is enough: where the cosine is negative the point falls on the opposite side,
      // and with five petals the curve closes at pi. A full turn would trace it twice.
      const double u = M_PI * t, r = 23 * std::cos(5 * u);
      return {f32(r * std::cos(u)), f32(r * std::sin(u)), f32(wob(2.7))};
    }
    case 7: {  // lemniscate
      const double u = 2 * M_PI * t, d = 1 + std::sin(u) * std::sin(u);
      return {f32(24 * std::cos(u) / d), f32(24 * std::sin(u) * std::cos(u) / d), f32(wob(3.3))};
    }
    case 8: {  // pentagram
      // Visiting every second corner makes the five edges cross into a star instead of a pentagon.
      static const int order[5] = {0, 2, 4, 1, 3};
      const auto vertex = [](int k) {
        const double a = -M_PI / 2 + order[k] * 2 * M_PI / 5;
        return Vec3{f32(24 * std::cos(a)), f32(24 * std::sin(a)), 0};
      };
      const double frac = std::floor(i / 5) / std::max(1.0, std::floor(n / 5.0));
      Vec3 p = vertex(i % 5) + (vertex((i + 1) % 5) - vertex(i % 5)) * f32(frac);
      p.z = f32(wob(2.1));
      return p;
    }
    case 9: {  // heart
      const double u = 2 * M_PI * t, s = std::sin(u);
      return {f32(1.1 * 16 * s * s * s),
              f32(1.1 *
                  (13 * std::cos(u) - 5 * std::cos(2 * u) - 2 * std::cos(3 * u) - std::cos(4 * u))),
              f32(wob(2.9))};
    }
    case 10: {  // cube edges
      std::vector<Vec3> v = {{-15, -15, -15}, {15, -15, -15}, {15, 15, -15}, {-15, 15, -15},
                             {-15, -15, 15},  {15, -15, 15},  {15, 15, 15},  {-15, 15, 15}};
      static const std::vector<std::pair<int, int>> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0},
                                                             {4, 5}, {5, 6}, {6, 7}, {7, 4},
                                                             {0, 4}, {1, 5}, {2, 6}, {3, 7}};
      return walkEdges(v, edges, i, n);
    }
    default:
      break;
  }
  const GlyphFormation* g = glyphOf(index);
  // glyphOf() is tested first, so an index outside the table never reaches glyphs[index].
  if (!g || glyphs[index].empty()) return {0, 0, 0};
  const auto& pts = glyphs[index];
  const int count = static_cast<int>(pts.size());
  // Spreads the drones evenly over the points whatever their number: with 900 points and 3600
  // drones, four drones share each point. The min guards the last index against rounding.
  const int k = std::min(count - 1, static_cast<int>(std::floor(double(i) / n * count)));
  // Mask position (160, 100) lands on the show centre, and y is flipped because it grows downwards
  // in the mask. At scale 0.3 the point (200, 60) becomes (12, 12).
  return {f32((pts[k].first - 160) * g->sx), f32((100 - pts[k].second) * g->sy), f32(wob(5.1))};
}

int FormationChooser::choose(double draw, const GlyphPoints& glyphs) {
  std::vector<int> fresh;
  for (int f = 0; f < FORMATIONS; ++f) {
    if (std::find(recent_.begin(), recent_.end(), f) == recent_.end()) fresh.push_back(f);
  }
  // Once four choices are remembered, 16 formations are fresh, so a draw of 0.5 takes fresh[8].
  int pick = fresh.empty() ? std::min(FORMATIONS - 1, static_cast<int>(draw * FORMATIONS))
                           : fresh[std::min<size_t>(fresh.size() - 1, size_t(draw * fresh.size()))];
  // A glyph that drew nothing would gather every drone at the centre: the next formation that
  // can be flown and is not recent takes its place (the next that can be flown, if all are).
  if (!drawable(pick, glyphs)) {
    const auto isRecent = [this](int f) {
      return std::find(recent_.begin(), recent_.end(), f) != recent_.end();
    };
    int fallback = -1;
    for (int step = 1; step < FORMATIONS; ++step) {
      const int f = (pick + step) % FORMATIONS;
      if (!drawable(f, glyphs)) continue;
      // The first flyable formation is kept in case all of them are recent, and the search goes on
      // for one that is not. If 12 drew nothing and 13 is recent, 13 is held until 14 replaces it.
      if (fallback < 0) fallback = f;
      if (!isRecent(f)) {
        fallback = f;
        break;
      }
    }
    pick = std::max(0, fallback);
  }
  // The formation really flown is remembered, not the one that was passed over.
  recent_.push_back(pick);
  if (recent_.size() > RECENT) recent_.erase(recent_.begin(), recent_.end() - RECENT);
  return pick;
}

bool MorphClock::update(bool sectionChange, double dt) {
  since_ += dt;
  bool started = false;
  // since_ counts from the start of the last morph, so the timer covers 2.6 s of morph plus 2.4 s
  // of hold. A section change during a morph is dropped, not kept for later.
  if ((sectionChange || since_ > MORPH_SEC + HOLD_SEC) && morph_ >= 1) {
    since_ = 0;
    morph_ = 0;
    started = true;
  }
  morph_ = std::min(1.0, morph_ + dt / MORPH_SEC);
  return started;
}

double cometLight(double f, double cometPhase) {
  double sum = 0;
  for (int j = 0; j < 3; ++j) {
    const double head = std::fmod(cometPhase + j / 3.0, 1.0);
    double d = std::abs(f - head);
    // The swarm is treated as a loop, so a comet leaving the end already lights the start: f =
    // 0.98 and a head at 0.01 are 0.03 apart, not 0.97, which gives about 0.22.
    d = std::min(d, 1 - d);
    sum += 1.8 * std::exp(-70 * d);
  }
  return sum;
}

}  // namespace drones

DroneShowWorld::DroneShowWorld() {
  look_.bloomStrength = 0.7;
  look_.bloomThreshold = 0.3;
  look_.envIntensity = 0.15;
  // This is where tick() puts the camera at orbit 0, so the first frame does not jump.
  camera->position = {0, 12, 30.4f};
  camera->lookAt({0, 54.4f, -110});
}

std::vector<std::function<void()>> DroneShowWorld::buildStaged() {
  // The order matters for the random numbers too: the stars draw from r() before the swarm picks
  // its first formation, so another star count changes that pick.
  return {[this] { buildSetup(); }, [this] { buildPalace(); }, [this] { buildSwarm(); }};
}

void DroneShowWorld::buildSetup() {
  scene->background = Color::hex(0x070912);
  scene->fog = gfx::FogExp2{Color::hex(0x070912), 0.005f};
  scene->add(gfx::makeAmbient(Color::hex(0x2C3450), 1));
  auto groundMat = Material::standard(Color::hex(0x100B0C), 1);
  groundMat->bumpMap = ownTexture(bumpTexture());
  groundMat->bumpMap->wrapS = groundMat->bumpMap->wrapT = gfx::Wrap::Repeat;
  groundMat->bumpMap->repeat = {20, 20};
  groundMat->bumpScale = 0.4f;
  auto ground = gfx::makeMesh(geo::plane(500, 400), groundMat);
  ground->rotation.x = -gfx::PI / 2;
  // The ground reaches from z = -340 to 60, which keeps it under the camera at the nearest point
  // of its orbit, z = 30.4.
  ground->position.z = -140;
  scene->add(ground);
  auto horizon =
      gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0x46406A), 0.16f), 420, 40);
  horizon->position = {0, 6, -240};
  scene->add(horizon);
  std::vector<float> stars;
  for (int i = 0; i < 240; ++i) {
    stars.push_back(f32((r() - 0.5) * 500));
    stars.push_back(f32(30 + r() * 130));
    stars.push_back(f32(-180 - r() * 200));
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(stars));
  auto m = Material::points(Color::hex(0x8A96B8), 0.6f, true);
  m->opacity = 0.7f;
  m->transparent = true;
  auto starPoints = std::make_shared<gfx::Points>(g, m);
  starPoints->frustumCulled = false;
  scene->add(starPoints);
}

void DroneShowWorld::buildPalace() {
  auto wall = Material::standard(Color::hex(0x5E2020), 0.85f);
  wall->emissive = Color::hex(0x481410);
  wall->emissiveIntensity = 0.55f;
  auto roof = Material::standard(Color::hex(0x2C1410), 0.8f);
  roof->emissive = Color::hex(0x8A2C12);
  roof->emissiveIntensity = 0.6f;
  const auto hall = [&](double x, double z, double width, double height) {
    kit::addPart(*scene, geo::box(f32(width), f32(height), 14), wall,
                 {f32(x), f32(height / 2), f32(z)});
    auto cap = kit::addPart(*scene, geo::cone(f32(0.72 * width), f32(0.55 * height), 4), roof,
                            {f32(x), f32(1.27 * height), f32(z)}, {0, gfx::PI / 4, 0});
    cap->scale.z = 0.45f;
  };
  const auto pagoda = [&](double x, double z, double s) {
    // Each roof starts a little below the top of its wall and ends above the foot of the next
    // storey, so no gaps show. At s = 1 the lowest wall ends at 4.8, its roof spans 4.5 to 6.7 and
    // the next wall starts at 5.8.
    for (int level = 0; level < 4; ++level) {
      const double width = (12 - 2.4 * level) * s, y = (3 + 4.6 * level) * s;
      kit::addPart(*scene, geo::box(f32(width), f32(3.6 * s), f32(width)), wall,
                   {f32(x), f32(y), f32(z)});
      kit::addPart(*scene, geo::cone(f32(0.95 * width), f32(2.2 * s), 4), roof,
                   {f32(x), f32(y + 2.6 * s), f32(z)}, {0, gfx::PI / 4, 0});
    }
  };
  hall(0, -96, 64, 11);
  hall(-58, -110, 34, 8);
  hall(58, -110, 34, 8);
  pagoda(-92, -130, 1.2);
  pagoda(92, -130, 1.2);
  for (int side : {-1, 1}) {
    kit::addPart(*scene, geo::box(130, 4, 6), wall, {f32(80 * side), 2, -70},
                 {0, f32(0.25 * side), 0});
  }
  const auto glowPoints = [&](const std::vector<Vec3>& at, uint32_t hex, double size,
                              double opacity) {
    std::vector<float> pos;
    for (const Vec3& p : at) pos.insert(pos.end(), {p.x, p.y, p.z});
    auto g = std::make_shared<gfx::Geometry>();
    g->setAttribute("position", 3, std::move(pos));
    auto pts = addGlowPoints(*scene, g, glowTexture(), Color::hex(hex), size);
    pts->material->opacity = f32(opacity);
    return pts;
  };
  std::vector<Vec3> windows;
  // The hall is 14 deep around z = -96, so its front is at -89; the windows hang 0.4 before it, or
  // the wall would hide them.
  for (int i = 0; i < 12; ++i) windows.push_back({f32(-27 + 4.9 * i), 5.5f, -88.6f});
  glowPoints(windows, 0xFFC468, 2.2, 0.85);
  const struct {
    Vec3 at;
    float w, h;
  } uplights[] = {{{0, 7, -88}, 70, 16},
                  {{-58, 5, -102}, 38, 12},
                  {{58, 5, -102}, 38, 12},
                  {{-92, 11, -122}, 22, 26},
                  {{92, 11, -122}, 22, 26}};
  for (const auto& u : uplights) {
    auto s =
        gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xFF7A36), 0.22f), u.w, u.h);
    s->position = u.at;
    scene->add(s);
  }
  const struct {
    int count;
    double x0, x1, y, z;
  } strings[] = {{14, -30, 30, 13.5, -89},
                 {8, -73, -43, 10, -103},
                 {8, 43, 73, 10, -103},
                 {4, -95, -89, 22, -124},
                 {4, 89, 95, 22, -124}};
  for (const auto& s : strings) {
    std::vector<Vec3> at;
    for (int k = 0; k < s.count; ++k) {
      // Dividing by count - 1 puts a lantern at both ends of the string; the max covers a string
      // of one.
      const double x = s.x0 + (s.x1 - s.x0) * k / std::max(1, s.count - 1);
      at.push_back({f32(x), f32(s.y + 0.4 * std::sin(1.3 * k)), f32(s.z)});
    }
    // Kept because tick() sets their opacity every frame; the windows are not kept and stay at
    // 0.85.
    lanterns_.push_back(glowPoints(at, 0xFF5A2E, 2.4, 0.75));
  }
  auto glow = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xC8481E), 0.2f), 240, 46);
  glow->position = {0, 8, -120};
  scene->add(glow);
}

void DroneShowWorld::fill(std::vector<Vec3>& target, int index) {
  target.resize(static_cast<size_t>(n_));
  for (int i = 0; i < n_; ++i) target[i] = formationPoint(index, i, n_, glyphs_);
}

void DroneShowWorld::buildSwarm() {
  // Points handed in through setGlyphPoints() are kept, not loaded over.
  if (!glyphsLoaded_) {
    glyphs_ = loadGlyphPoints();
    glyphsLoaded_ = true;
  }
  // n_ has to be set before fill(), which sizes the figure by it.
  n_ = scaleCount(DRONES);
  formation = chooser.choose(r(), glyphs_);
  fill(to_, formation);
  // Equal ends mean the swarm already stands in its first figure, whatever the blend value.
  from_ = to_;
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::vector<float>(static_cast<size_t>(n_) * 3, 0.0f));
  g->setAttribute("color", 3, std::vector<float>(static_cast<size_t>(n_) * 3, 0.0f));
  swarm_ = addGlowPoints(*scene, g, glowTexture(), {1, 1, 1}, 1.5);
}

Vec3 DroneShowWorld::dronePosition(int i) const {
  // Reads what the last tick() wrote, with sway and show centre included; before the first tick it
  // is zero.
  return swarm_->geometry->attribute("position")->vec3(i);
}

void DroneShowWorld::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t, intensity = ctx.intensity();
  const double pulse = ctx.env.pulse;
  // 1. Camera: a slow orbit in front of the palace.
  orbit += dt * (0.04 + 0.1 * intensity);
  camera->position = {f32(26 * std::sin(orbit)), f32(12 + 3 * std::sin(0.7 * orbit)),
                      f32(10.4 * std::cos(orbit) + 20)};
  camera->lookAt({0, 54.4f, -110});
  // 2. Morph.
  if (morphClock.update(ctx.section.change, dt)) {
    // The clock starts a morph only after the last one has ended, so the drones are at to_ now and
    // the swap causes no jump.
    from_ = to_;
    formation = chooser.choose(r(), glyphs_);
    fill(to_, formation);
  }
  const float e = f32(morphClock.eased());
  // 3. Ripple.
  if (pulse > 0.55) ripple.restartPast(RIPPLE_END);
  ripple.grow(dt);
  // 4. Sources.
  const SourceReactor& src = ctx.sources;
  // Cleared every frame, so a source that has gone loses its tint and pan at once; hue -1 marks a
  // cluster without a source.
  clusters.fill(Cluster{});
  if (ctx.frame.sources) {
    for (const analysis::SourceFrame& s : *ctx.frame.sources) {
      Cluster& c = clusters[sourceSlot(s.id)];
      c.hue = s.hue;
      c.pan = s.pan;
      // When sources share a slot, the last one gives hue and pan, but the loudest sets the level.
      c.level = std::max(c.level, src.amp(s.id) + src.flash(s.id));
      if (s.onset && s.amp > 0.03 && (s.kind == "kick" || s.kind == "bass" || s.kind == "drums"))
        ripple.restartPast(34);
    }
  }
  const double kickFl = src.low(), snareFl = src.mid(), hatsFl = src.high();
  const double bassAmp = std::max({src.amp("bass"), src.amp("kick"), src.amp("drums")});
  // 5. Downbeat.
  downPulse *= std::exp(-dt / 0.42);
  if (ctx.frame.beat && ctx.frame.beat->onDownbeat && ctx.frame.beat->confidence > 0.4) {
    downPulse = 1;
    ripple.restartPast(20);
  }
  // 6. Comets.
  cometPhase += dt * (0.08 + 0.16 * intensity);
  // 7-8. Shape and light of every drone.
  const double breathe = 1 + 0.08 * intensity + 0.05 * pulse + 0.14 * bassAmp + 0.12 * downPulse;
  const double wobble = 0.05 * std::sin(0.6 * t);
  const double cw = std::cos(wobble), sw = std::sin(wobble);
  std::array<Color, 16> voiceTint;
  for (int c = 0; c < 16; ++c)
    voiceTint[c] = clusters[c].hue >= 0
                       ? Color::hsl(f32(std::fmod(clusters[c].hue + 1, 1.0)), 0.85f, 0.6f)
                       : Color{};
  gfx::BufferAttribute& pos = *swarm_->geometry->attribute("position");
  gfx::BufferAttribute& col = *swarm_->geometry->attribute("color");
  for (int i = 0; i < n_; ++i) {
    const Vec3 p = from_[i] + (to_[i] - from_[i]) * e;
    const double x0 = p.x * breathe, y = p.y * breathe;
    const double x = x0 * cw + p.z * sw, z = -x0 * sw + p.z * cw;
    pos.setVec3(
        i, {f32(x + 0.25 * std::sin(1.9 * t + 1.3 * i)),
            f32(SHOW_CENTRE.y + y + 0.25 * std::cos(2.3 * t + 0.7 * i)), f32(SHOW_CENTRE.z + z)});
    // Dealing the clusters out in turn spreads every voice over the whole figure instead of one
    // part of it.
    const int c = i % 16;
    const double frac = double(i) / n_;
    Color colour = palColor(ctx.render, std::fmod(c / 16.0 + 0.4 * frac + 0.02 * t, 1.0));
    if (clusters[c].hue >= 0) colour = colour.lerp(voiceTint[c], 0.55f);
    DroneLight l;
    l.voiceAmp = ctx.amp(c);
    l.voiceFlash = ctx.env.vFlash[c];
    l.comet = cometLight(frac, cometPhase);
    // Measured before the sway and the show centre are added, so the ring spreads from the middle
    // of the figure.
    l.ripple = ripple.at(std::sqrt(x * x + y * y + z * z));
    // The high power leaves only short sparks: a sine of 0.95 gives about 0.085. Negative values
    // are cut first, because an even power would turn them into a second spark.
    l.twinkle = std::pow(std::max(0.0, std::sin(7 * t + 37.7 * i)), 48) * (1.2 + 3 * hatsFl);
    l.kick = kickFl;
    l.snareBand = 1.6 * snareFl * std::exp(-5 * std::abs(frac - 0.5));
    l.downPulse = downPulse;
    if (clusters[c].hue >= 0)
      l.panBias = std::max(0.0, clusters[c].pan * x / 26) * (0.4 + clusters[c].level) * 0.7;
    const float b = f32(l.brightness());
    col.data[i * 3] = colour.r * b;
    col.data[i * 3 + 1] = colour.g * b;
    col.data[i * 3 + 2] = colour.b * b;
  }
  pos.needsUpdate();
  col.needsUpdate();
  // 9. Lanterns.
  const double lantern =
      0.6 + 0.3 * ctx.frame.cal.bass + 0.15 * pulse + 0.2 * bassAmp + 0.1 * downPulse;
  for (auto& l : lanterns_) l->material->opacity = f32(lantern);
  // 10. Sky.
  const kit::OwnSky sky{Color::hex(0x070912), 0.25, 0.005};
  sky.apply(*scene, sky.colour(ctx.render));
}

}  // namespace velqa::worlds
