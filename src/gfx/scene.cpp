/*
 * Maintains the scene tree, copies parts of it and fills the drawables with their data. Parents
 * own children through shared pointers, while parent_ is a raw back pointer that add, remove and
 * clearChildren keep in step with the lists. Changing a transform leaves the world matrix as it
 * was until updateMatrixWorld walks down from the root, so that walk comes before reading world
 * positions. clone asks the virtual cloneSelf for a node of the right type, then attaches cloned
 * children through add.
 */
#include "gfx/scene.h"

#include <algorithm>
#include <atomic>

namespace velqa::gfx {

// ---- Object3D ----

void Object3D::lookAt(const Vec3& target, const Vec3& up) {
  // Cameras and lights look down -z at the target; other objects turn their +z toward it, as
  // a model facing forward would.
  if (kind_ == ObjectKind::Camera || kind_ == ObjectKind::DirectionalLight) {
    setQuaternion(Mat4::lookRotation(position, target, up));
  } else {
    setQuaternion(Mat4::lookRotation(target, position, up));
  }
}

// The roll is multiplied on the right, so it acts in the object's own frame; on the left it would
// turn about the parent's z axis. Calls add up: two rolls of 0.1 give 0.2. The result is stored as
// a quaternion, so `rotation` no longer counts afterwards.
void Object3D::rollZ(float angle) {
  setQuaternion(quaternion() * Quat::axisAngle({0, 0, 1}, angle));
}

void Object3D::add(std::shared_ptr<Object3D> child) {
  if (!child || child.get() == this) return;
  // The by-value `child` keeps the object alive while its old parent drops its reference. Adding a
  // child again to the same parent moves it to the end of the list.
  if (child->parent_) child->parent_->remove(child.get());
  child->parent_ = this;
  children_.push_back(std::move(child));
}

void Object3D::remove(const Object3D* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const std::shared_ptr<Object3D>& c) { return c.get() == child; });
  if (it == children_.end()) return;
  (*it)->parent_ = nullptr;
  children_.erase(it);
}

void Object3D::clearChildren() {
  // Children may live on through other shared pointers, so their back pointers must be cleared or
  // they would dangle once this object is gone.
  for (auto& c : children_) c->parent_ = nullptr;
  children_.clear();
}

void Object3D::traverse(const std::function<void(Object3D&)>& fn) {
  fn(*this);
  // Index loop: a callback may append children (never remove them) while we walk.
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->traverse(fn);
}

void Object3D::traverseVisible(const std::function<void(Object3D&)>& fn) {
  // Returning before the loop hides the whole subtree, whatever the children's own flags say.
  if (!visible) return;
  fn(*this);
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->traverseVisible(fn);
}

// Without an argument the object is treated as a root, so calling this on a nested object leaves
// out its parents' transforms. With no rotation or scale, a parent at x = 2 and a child at x = 3
// put the child at world x = 5.
void Object3D::updateMatrixWorld(const Mat4* parentWorld) {
  const Mat4 local = localMatrix();
  matrixWorld_ = parentWorld ? (*parentWorld) * local : local;
  for (auto& c : children_) c->updateMatrixWorld(&matrixWorld_);
}

// Kind, parent and children are left out; clone deals with those. cloneSelf calls this after
// construction so that the source's values replace constructor defaults, such as a directional
// light's position. A new base field has to be added here to survive cloning.
void Object3D::copyBase(Object3D& to) const {
  to.name = name;
  to.position = position;
  to.rotation = rotation;
  to.scale = scale;
  to.visible = visible;
  to.castShadow = castShadow;
  to.receiveShadow = receiveShadow;
  to.frustumCulled = frustumCulled;
  to.renderOrder = renderOrder;
  to.userData = userData;
  to.quaternion_ = quaternion_;
  to.useQuaternion_ = useQuaternion_;
  to.matrixWorld_ = matrixWorld_;
}

std::shared_ptr<Object3D> Object3D::cloneSelf() const {
  std::shared_ptr<Object3D> o;
  switch (kind_) {
    case ObjectKind::AmbientLight:
    case ObjectKind::HemisphereLight:
    case ObjectKind::DirectionalLight:
    case ObjectKind::PointLight: {
      // Lights are copied with their own settings.
      if (kind_ == ObjectKind::DirectionalLight) {
        const auto& l = static_cast<const DirectionalLight&>(*this);
        auto d = std::make_shared<DirectionalLight>(l.color, l.intensity);
        d->target = l.target;
        d->shadow = l.shadow;
        o = d;
      } else if (kind_ == ObjectKind::HemisphereLight) {
        const auto& l = static_cast<const HemisphereLight&>(*this);
        o = std::make_shared<HemisphereLight>(l.color, l.groundColor, l.intensity);
      } else if (kind_ == ObjectKind::PointLight) {
        const auto& l = static_cast<const PointLight&>(*this);
        o = std::make_shared<PointLight>(l.color, l.intensity, l.distance, l.decay);
      } else {
        const auto& l = static_cast<const Light&>(*this);
        o = makeAmbient(l.color, l.intensity);
      }
      break;
    }
    default:
      // A scene root comes back as a plain group, without background, environment or fog.
      o = std::make_shared<Object3D>(kind_ == ObjectKind::Scene ? ObjectKind::Group : kind_);
  }
  copyBase(*o);
  return o;
}

std::shared_ptr<Object3D> Object3D::clone(bool recursive) const {
  std::shared_ptr<Object3D> copy = cloneSelf();
  if (recursive) {
    for (const auto& c : children_) copy->add(c->clone(true));
  }
  return copy;
}

std::shared_ptr<Object3D> Drawable::cloneSelf() const {
  std::shared_ptr<Drawable> d;
  switch (kind()) {
    case ObjectKind::Mesh:
      d = std::make_shared<Mesh>(geometry, material);
      break;
    case ObjectKind::Points:
      d = std::make_shared<Points>(geometry, material);
      break;
    case ObjectKind::Line:
      d = std::make_shared<Line>(geometry, material, false);
      break;
    case ObjectKind::LineSegments:
      d = std::make_shared<Line>(geometry, material, true);
      break;
    case ObjectKind::Sprite:
      // Only the material is passed, because the constructor supplies the shared quad.
      d = std::make_shared<Sprite>(material);
      break;
    default:
      d = std::make_shared<Drawable>(kind(), geometry, material);
  }
  copyBase(*d);
  return d;
}

// ---- InstancedMesh ----

namespace {
uint64_t nextInstanceSerial() {
  // Shares no numbers with geometries: the high bit marks instance owners.
  static std::atomic<uint64_t> next{1};
  // The first serial is 0x8000000000000001; the atomic increment keeps them unique across threads.
  return next.fetch_add(1) | (1ull << 63);
}
}  // namespace

InstancedMesh::InstancedMesh(GeometryPtr g, MaterialPtr m, int capacity)
    : Drawable(ObjectKind::InstancedMesh, std::move(g), std::move(m)),
      count(std::max(0, capacity)),
      capacity_(std::max(0, capacity)),
      serial_(nextInstanceSerial()) {
  // A negative capacity has been clamped to 0 and gives an empty array; a capacity of 3 gives 48
  // floats. `count` starts at the capacity, so lower it when fewer instances are filled in.
  matrices_.resize(static_cast<size_t>(capacity_) * 16);
  const Mat4 id;
  for (int i = 0; i < capacity_; ++i) std::copy(id.m, id.m + 16, matrices_.begin() + i * 16);
  // Instances spread anywhere; culling by the geometry's bounds would be wrong.
  frustumCulled = false;
}

// Instance 2 occupies floats 32 to 47. An index out of range is ignored and leaves the version
// alone, so the version moves only when data was written.
void InstancedMesh::setMatrixAt(int i, const Mat4& m) {
  if (i < 0 || i >= capacity_) return;
  std::copy(m.m, m.m + 16, matrices_.begin() + static_cast<long>(i) * 16);
  ++matrixVersion_;
}

Mat4 InstancedMesh::matrixAt(int i) const {
  Mat4 m;
  if (i < 0 || i >= capacity_) return m;
  std::copy(matrices_.begin() + static_cast<long>(i) * 16,
            matrices_.begin() + static_cast<long>(i) * 16 + 16, m.m);
  return m;
}

void InstancedMesh::setTransformAt(int i, const Vec3& pos, const Euler& rot, const Vec3& s) {
  setMatrixAt(i, Mat4::compose(pos, Quat::fromEuler(rot), s));
}

void InstancedMesh::setColorAt(int i, const Color& c) {
  if (i < 0 || i >= capacity_) return;
  // A capacity of 10 allocates 30 floats at once, so instances that never get a colour stay white.
  if (colors_.empty()) colors_.assign(static_cast<size_t>(capacity_) * 3, 1.0f);
  colors_[i * 3] = c.r;
  colors_[i * 3 + 1] = c.g;
  colors_[i * 3 + 2] = c.b;
  ++colorVersion_;
}

// The copy gets its own serial and no GL buffers. Its versions start at 0 and its sent versions at
// the maximum, so they differ and its data counts as not yet uploaded.
std::shared_ptr<Object3D> InstancedMesh::cloneSelf() const {
  auto d = std::make_shared<InstancedMesh>(geometry, material, capacity_);
  copyBase(*d);
  d->count = count;
  d->matrices_ = matrices_;
  d->colors_ = colors_;
  d->instanceAttributes.clear();
  for (const auto& [k, a] : instanceAttributes) {
    // Just the size and the data are taken over; any other state of the attribute stays with the
    // original.
    BufferAttribute copy;
    copy.itemSize = a.itemSize;
    copy.data = a.data;
    d->instanceAttributes[k] = std::move(copy);
  }
  return d;
}

// ---- Sprite ----

namespace {
GeometryPtr spriteQuad() {
  // One quad shared by every sprite; the vertex stage turns it toward the camera.
  static GeometryPtr quad = [] {
    auto g = geometry::plane(1, 1);
    return g;
  }();
  return quad;
}
}  // namespace

Sprite::Sprite(MaterialPtr m) : Drawable(ObjectKind::Sprite, spriteQuad(), std::move(m)) {}

std::shared_ptr<Mesh> makeMesh(GeometryPtr g, MaterialPtr m) {
  return std::make_shared<Mesh>(std::move(g), std::move(m));
}

std::shared_ptr<Sprite> makeSprite(MaterialPtr m, float width, float height) {
  auto s = std::make_shared<Sprite>(std::move(m));
  // The quad measures 1 x 1, so the scale is the size: width 3 and height 2 give {3, 2, 1}.
  s->scale = {width, height, 1};
  return s;
}

}  // namespace velqa::gfx
