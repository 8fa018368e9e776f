// The scene graph: objects with transforms in a tree, the drawable kinds (meshes, instanced
// meshes, points, lines, sprites), lights, the perspective camera and the scene root with its
// background, environment and fog. Plain CPU data; the renderer reads it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gfx/geometry.h"
#include "gfx/material.h"
#include "gfx/math.h"
#include "gfx/texture.h"
#include "gfx/user_data.h"

namespace velqa::gfx {

class Environment;

enum class ObjectKind {
  Group,
  Mesh,
  InstancedMesh,
  Points,
  Line,          // a strip through every vertex
  LineSegments,  // pairs of vertices
  Sprite,
  AmbientLight,
  HemisphereLight,
  DirectionalLight,
  PointLight,
  Camera,
  Scene,
};

class Object3D : public std::enable_shared_from_this<Object3D> {
 public:
  explicit Object3D(ObjectKind kind = ObjectKind::Group) : kind_(kind) {}
  virtual ~Object3D() = default;
  Object3D(const Object3D&) = delete;
  Object3D& operator=(const Object3D&) = delete;

  ObjectKind kind() const { return kind_; }
  std::string name;
  Vec3 position;
  Euler rotation;  // used unless a quaternion was set
  Vec3 scale{1, 1, 1};
  bool visible = true;
  bool castShadow = false;
  bool receiveShadow = false;
  bool frustumCulled = true;
  int renderOrder = 0;
  UserData userData;

  // Orientation by quaternion (lookAt sets one); setting `rotation` afterwards needs
  // useEuler() to take effect again.
  void setQuaternion(const Quat& q) {
    quaternion_ = q;
    useQuaternion_ = true;
  }
  void useEuler() { useQuaternion_ = false; }
  Quat quaternion() const { return useQuaternion_ ? quaternion_ : Quat::fromEuler(rotation); }
  // Turns the object so its -z axis points at `target` (world space; parents ignored).
  void lookAt(const Vec3& target, const Vec3& up = {0, 1, 0});
  // Rotates about the object's own z axis after its current orientation.
  void rollZ(float angle);

  void add(std::shared_ptr<Object3D> child);
  void remove(const Object3D* child);
  void clearChildren();
  Object3D* parent() const { return parent_; }
  const std::vector<std::shared_ptr<Object3D>>& children() const { return children_; }
  // Visits this object and every descendant, depth first.
  void traverse(const std::function<void(Object3D&)>& fn);
  // Visits only objects whose ancestors are all visible, and that are visible themselves.
  void traverseVisible(const std::function<void(Object3D&)>& fn);

  const Mat4& matrixWorld() const { return matrixWorld_; }
  Mat4 localMatrix() const { return Mat4::compose(position, quaternion(), scale); }
  void updateMatrixWorld(const Mat4* parentWorld = nullptr);
  Vec3 worldPosition() const { return matrixWorld_.translation(); }

  // A copy of this object (and, when recursive, its subtree); drawables share their geometry
  // and material with the original.
  std::shared_ptr<Object3D> clone(bool recursive = true) const;

 protected:
  virtual std::shared_ptr<Object3D> cloneSelf() const;
  void copyBase(Object3D& to) const;

 private:
  ObjectKind kind_;
  Quat quaternion_;
  bool useQuaternion_ = false;
  Object3D* parent_ = nullptr;
  std::vector<std::shared_ptr<Object3D>> children_;
  Mat4 matrixWorld_;
};

using ObjectPtr = std::shared_ptr<Object3D>;

inline std::shared_ptr<Object3D> makeGroup() {
  return std::make_shared<Object3D>(ObjectKind::Group);
}

// Anything drawn from a geometry and a material.
class Drawable : public Object3D {
 public:
  Drawable(ObjectKind kind, GeometryPtr g, MaterialPtr m)
      : Object3D(kind), geometry(std::move(g)), material(std::move(m)) {}
  GeometryPtr geometry;
  MaterialPtr material;

 protected:
  std::shared_ptr<Object3D> cloneSelf() const override;
};

class Mesh : public Drawable {
 public:
  Mesh(GeometryPtr g, MaterialPtr m) : Drawable(ObjectKind::Mesh, std::move(g), std::move(m)) {}
};

class InstancedMesh : public Drawable {
 public:
  InstancedMesh(GeometryPtr g, MaterialPtr m, int capacity);
  ~InstancedMesh() override;

  int capacity() const { return capacity_; }
  // How many instances are drawn (0..capacity).
  int count;
  void setMatrixAt(int i, const Mat4& m);
  Mat4 matrixAt(int i) const;
  // Position, Euler rotation and scale in one go.
  void setTransformAt(int i, const Vec3& pos, const Euler& rot, const Vec3& scale);
  // Enables per-instance colour (white until set) on first use.
  void setColorAt(int i, const Color& c);
  bool hasInstanceColor() const { return !colors_.empty(); }
  const std::vector<float>& matrices() const { return matrices_; }
  const std::vector<float>& colors() const { return colors_; }
  uint32_t matrixVersion() const { return matrixVersion_; }
  uint32_t colorVersion() const { return colorVersion_; }
  // Custom per-instance attributes (itemSize floats per instance).
  std::map<std::string, BufferAttribute> instanceAttributes;

  void dispose();
  uint64_t serial() const { return serial_; }

  // GPU side.
  unsigned glMatrixBuffer = 0, glColorBuffer = 0;
  uint32_t sentMatrixVersion = std::numeric_limits<uint32_t>::max();
  uint32_t sentColorVersion = std::numeric_limits<uint32_t>::max();

 protected:
  std::shared_ptr<Object3D> cloneSelf() const override;

 private:
  int capacity_;
  std::vector<float> matrices_;
  std::vector<float> colors_;
  uint32_t matrixVersion_ = 0, colorVersion_ = 0;
  uint64_t serial_;
};

class Points : public Drawable {
 public:
  Points(GeometryPtr g, MaterialPtr m) : Drawable(ObjectKind::Points, std::move(g), std::move(m)) {}
};

class Line : public Drawable {
 public:
  Line(GeometryPtr g, MaterialPtr m, bool segments)
      : Drawable(segments ? ObjectKind::LineSegments : ObjectKind::Line, std::move(g),
                 std::move(m)) {}
};

// A camera-facing quad of size `scale.x` x `scale.y`, centred on its position.
class Sprite : public Drawable {
 public:
  explicit Sprite(MaterialPtr m);
};

class Light : public Object3D {
 public:
  Light(ObjectKind kind, const Color& c, float i) : Object3D(kind), color(c), intensity(i) {}
  Color color;
  float intensity;
};

struct ShadowSettings {
  int mapSize = 1024;
  float left = -80, right = 80, top = 80, bottom = -80, nearZ = 1, farZ = 400;
  float bias = -0.002f;
  float radius = 1;  // filter spread in texels
};

class DirectionalLight : public Light {
 public:
  DirectionalLight(const Color& c, float i) : Light(ObjectKind::DirectionalLight, c, i) {
    position = {0, 1, 0};
  }
  // The light shines from its position toward the target.
  Vec3 target{0, 0, 0};
  ShadowSettings shadow;
};

class HemisphereLight : public Light {
 public:
  HemisphereLight(const Color& sky, const Color& ground, float i)
      : Light(ObjectKind::HemisphereLight, sky, i), groundColor(ground) {}
  Color groundColor;
};

class PointLight : public Light {
 public:
  PointLight(const Color& c, float i, float cutOff = 0, float falloff = 2)
      : Light(ObjectKind::PointLight, c, i), distance(cutOff), decay(falloff) {}
  float distance;  // 0: no cut-off
  float decay;
};

inline std::shared_ptr<Light> makeAmbient(const Color& c, float i) {
  return std::make_shared<Light>(ObjectKind::AmbientLight, c, i);
}

class PerspectiveCamera : public Object3D {
 public:
  PerspectiveCamera(float fovDeg = 55, float aspectRatio = 16.0f / 9, float nearPlane = 0.1f,
                    float farPlane = 600)
      : Object3D(ObjectKind::Camera),
        fov(fovDeg),
        aspect(aspectRatio),
        nearZ(nearPlane),
        farZ(farPlane) {
    updateProjectionMatrix();
  }
  float fov, aspect, nearZ, farZ;
  void updateProjectionMatrix() { projection_ = Mat4::perspective(fov, aspect, nearZ, farZ); }
  const Mat4& projectionMatrix() const { return projection_; }
  Mat4 viewMatrix() const { return matrixWorld().inverse(); }

 private:
  Mat4 projection_;
};

struct FogExp2 {
  Color color;
  float density = 0;
};

class Scene : public Object3D {
 public:
  Scene() : Object3D(ObjectKind::Scene) {}
  std::optional<Color> background;  // linear; none = transparent black
  TexturePtr backgroundTexture;     // drawn full screen when set
  std::shared_ptr<Environment> environment;
  float environmentIntensity = 1;
  std::optional<FogExp2> fog;
};

// Helpers that build a drawable and return it typed.
std::shared_ptr<Mesh> makeMesh(GeometryPtr g, MaterialPtr m);
std::shared_ptr<Sprite> makeSprite(MaterialPtr m, float width, float height);

}  // namespace velqa::gfx
