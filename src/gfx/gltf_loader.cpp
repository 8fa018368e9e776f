// glTF 2.0 binary loading through tinygltf, kept to this one file: the parser and its JSON
// dependency are heavy to compile.
#include <fstream>

#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_FS
#include <tiny_gltf.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>

#include "gfx/loaders.h"

namespace velqa::gfx {

namespace {

// Every file system access is refused: a model must carry everything inside itself.
bool noFileExists(const std::string&, void*) {
  return false;
}
std::string noExpand(const std::string& p, void*) {
  return p;
}
bool noRead(std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
  if (err) *err = "external file refused: " + path;
  return false;
}
bool noWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err = "writing refused";
  return false;
}

// A WebP file starts with "RIFF", four bytes of length, then "WEBP" at offset 8. Twelve bytes is
// thus the least that can be tested, and the size test comes first so that neither compare reads
// past a shorter buffer.
bool isWebp(const unsigned char* bytes, size_t size) {
  return size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

// PNG, JPEG or WebP to 8-bit RGBA, first row at the top of the picture. False when the bytes
// are none of these.
bool decodeRgba(const unsigned char* bytes, size_t size, int& w, int& h,
                std::vector<uint8_t>& rgba) {
  // stb_image takes the length as an int, so a larger buffer is turned away here rather than being
  // narrowed by the cast below.
  if (!bytes || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()))
    return false;
  // WebP has to be picked out first, because stb_image is built here for PNG and JPEG only.
  // Whatever isn't WebP goes to stb_image, whose null result is the "none of these" answer.
  if (isWebp(bytes, size)) {
    uint8_t* px = WebPDecodeRGBA(bytes, size, &w, &h);
    if (!px) return false;
    // The pixels are copied out so that the decoder's buffer can go back through the decoder's own
    // free function. Casting w first makes the whole product a size_t, so a large picture doesn't
    // overflow int.
    rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
    WebPFree(px);
    return true;
  }
  int n = 0;
  // The final 4 forces RGBA output whatever the file holds; n only receives the file's own channel
  // count and isn't used.
  stbi_uc* px = stbi_load_from_memory(bytes, static_cast<int>(size), &w, &h, &n, 4);
  if (!px) return false;
  rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  stbi_image_free(px);
  return true;
}

// Image hook for tinygltf, whose own stb_image decoding is switched off by the defines at the top.
// It stores 8-bit RGBA in the image, which is the form Builder::texture expects when it tests for
// four components. The requested size and the warning string are ignored.
bool decodeImage(tinygltf::Image* image, const int, std::string* err, std::string*, int, int,
                 const unsigned char* bytes, int size, void*) {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  if (size <= 0 || !decodeRgba(bytes, static_cast<size_t>(size), w, h, rgba)) {
    if (err) *err = "image decode failed";
    return false;
  }
  image->width = w;
  image->height = h;
  image->component = 4;
  image->bits = 8;
  image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
  image->image = std::move(rgba);
  return true;
}

// Reads accessor elements as floats (normalised integers scaled to 0..1).
std::vector<float> readFloats(const tinygltf::Model& m, int accessorIndex, int& itemSize) {
  std::vector<float> out;
  // Zero tells the caller that nothing could be read; mesh() and readIndices() both test the size
  // before using the data.
  itemSize = 0;
  if (accessorIndex < 0 || accessorIndex >= static_cast<int>(m.accessors.size())) return out;
  const tinygltf::Accessor& a = m.accessors[accessorIndex];
  if (a.bufferView < 0) return out;
  const tinygltf::BufferView& view = m.bufferViews[a.bufferView];
  const tinygltf::Buffer& buf = m.buffers[view.buffer];
  itemSize = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
  const int compSize = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
  if (itemSize <= 0 || compSize <= 0) return out;
  // A byteStride of 0 means tightly packed, so the stride is then the element size: 12 bytes for
  // three floats. Interleaved data gives its own, larger stride.
  const size_t stride =
      view.byteStride ? view.byteStride : static_cast<size_t>(itemSize * compSize);
  const size_t base = view.byteOffset + a.byteOffset;
  // The last element needs only its own bytes, not a full stride. With base 12, stride 32 and
  // three elements of 12 bytes, the read ends at 12 + 64 + 12 = 88, which must fit in the buffer.
  // The count is tested first because count - 1 would wrap round for an empty accessor.
  if (a.count == 0 ||
      base + stride * (a.count - 1) + static_cast<size_t>(itemSize * compSize) > buf.data.size()) {
    itemSize = 0;
    return out;
  }
  out.reserve(a.count * itemSize);
  for (size_t i = 0; i < a.count; ++i) {
    const unsigned char* p = buf.data.data() + base + stride * i;
    for (int c = 0; c < itemSize; ++c) {
      const unsigned char* q = p + c * compSize;
      float v = 0;
      switch (a.componentType) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT:
          // Values are copied with memcpy because q points into a byte buffer and need not be
          // aligned for the wider type.
          std::memcpy(&v, q, 4);
          break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
          v = a.normalized ? q[0] / 255.0f : q[0];
          break;
        case TINYGLTF_COMPONENT_TYPE_BYTE: {
          const int8_t s = static_cast<int8_t>(q[0]);
          // Signed bytes run from -128 to 127, so dividing by 127 takes -128 slightly below -1;
          // the clamp brings it back to exactly -1. Shorts get the same treatment with 32767.
          v = a.normalized ? std::max(-1.0f, s / 127.0f) : s;
          break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
          uint16_t s;
          std::memcpy(&s, q, 2);
          v = a.normalized ? s / 65535.0f : s;
          break;
        }
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
          int16_t s;
          std::memcpy(&s, q, 2);
          v = a.normalized ? std::max(-1.0f, s / 32767.0f) : s;
          break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
          uint32_t s;
          std::memcpy(&s, q, 4);
          v = static_cast<float>(s);
          break;
        }
        default:
          // Any other component type leaves v at 0, which still gets pushed so that the output
          // keeps count * itemSize values.
          break;
      }
      out.push_back(v);
    }
  }
  return out;
}

// Goes through readFloats so that each index width is handled by the same bounds check and
// conversion. Anything but a readable scalar accessor gives an empty list, and a geometry with an
// empty index counts as non-indexed.
std::vector<uint32_t> readIndices(const tinygltf::Model& m, int accessorIndex) {
  int size = 0;
  std::vector<float> f = readFloats(m, accessorIndex, size);
  std::vector<uint32_t> out;
  if (size != 1) return out;
  out.reserve(f.size());
  for (float v : f) out.push_back(static_cast<uint32_t>(v));
  return out;
}

// Turns the parsed model into scene objects: node() calls mesh(), which calls material(), which
// calls texture(). Materials and textures are cached here and shared between the meshes of one
// load, while geometry is built afresh for each node that refers to a mesh. The model is held by
// reference and must outlive the builder.
struct Builder {
  const tinygltf::Model& model;
  std::map<int, TexturePtr> textures;  // by image index and colour space
  std::map<int, MaterialPtr> materials;

  TexturePtr texture(int textureIndex, bool srgb) {
    if (textureIndex < 0 || textureIndex >= static_cast<int>(model.textures.size())) return nullptr;
    const int source = model.textures[textureIndex].source;
    if (source < 0 || source >= static_cast<int>(model.images.size())) return nullptr;
    // One image may be wanted both as colour and as plain data, and these need separate textures.
    // Image 3 gets key 6 for linear and 7 for sRGB. Keying by image rather than by texture index
    // lets several glTF textures share one upload.
    const int key = source * 2 + (srgb ? 1 : 0);
    if (auto it = textures.find(key); it != textures.end()) return it->second;
    const tinygltf::Image& img = model.images[source];
    if (img.image.empty() || img.component != 4) return nullptr;
    // Rows stay in decoded order, top row first, because glTF puts v = 0 at the top of the
    // picture. loadImageTexture() flips its rows instead.
    auto t = Texture::fromPixels(img.width, img.height, img.image);
    t->colorSpace = srgb ? ColorSpace::Srgb : ColorSpace::Linear;
    t->wrapS = t->wrapT = Wrap::Repeat;
    textures[key] = t;
    return t;
  }

  MaterialPtr material(int index) {
    // Primitives without a material arrive with index -1. That key is cached too, so they share
    // one plain white default.
    if (auto it = materials.find(index); it != materials.end()) return it->second;
    MaterialPtr mat = Material::standard({1, 1, 1}, 1, 1);
    if (index >= 0 && index < static_cast<int>(model.materials.size())) {
      const tinygltf::Material& src = model.materials[index];
      const auto& pbr = src.pbrMetallicRoughness;
      mat->name = src.name;
      if (pbr.baseColorFactor.size() == 4) {
        mat->color = {static_cast<float>(pbr.baseColorFactor[0]),
                      static_cast<float>(pbr.baseColorFactor[1]),
                      static_cast<float>(pbr.baseColorFactor[2])};
        mat->opacity = static_cast<float>(pbr.baseColorFactor[3]);
      }
      mat->roughness = static_cast<float>(pbr.roughnessFactor);
      mat->metalness = static_cast<float>(pbr.metallicFactor);
      // Base colour and emissive pictures hold sRGB colours, hence the true here and below. A
      // missing or unusable texture gives null, leaving the material with its plain factors.
      mat->map = texture(pbr.baseColorTexture.index, true);
      if (src.emissiveFactor.size() == 3) {
        mat->emissive = {static_cast<float>(src.emissiveFactor[0]),
                         static_cast<float>(src.emissiveFactor[1]),
                         static_cast<float>(src.emissiveFactor[2])};
      }
      mat->emissiveMap = texture(src.emissiveTexture.index, true);
      // A black factor beside an emissive map is treated as unset and becomes white; any other
      // factor is kept.
      if (mat->emissiveMap && mat->emissive == Color{0, 0, 0}) mat->emissive = {1, 1, 1};
      mat->side = src.doubleSided ? Side::Double : Side::Front;
      // Only BLEND turns on transparency. A MASK material stays opaque here, although its alpha
      // factor has still been stored as opacity.
      mat->transparent = src.alphaMode == "BLEND";
    }
    materials[index] = mat;
    return mat;
  }

  // Gives one mesh object per usable primitive, gathered in a group. A mesh with a single usable
  // primitive comes back as that object without the group, and one with none as an empty group, so
  // node() must check which kind it received.
  ObjectPtr mesh(int index) {
    const tinygltf::Mesh& src = model.meshes[index];
    auto group = makeGroup();
    group->name = src.name;
    for (const auto& prim : src.primitives) {
      // A mode of -1 means the file gave none, which glTF defines as triangles. Points, lines,
      // strips and fans are skipped.
      if (prim.mode != TINYGLTF_MODE_TRIANGLES && prim.mode != -1) continue;
      auto g = std::make_shared<Geometry>();
      const auto attr = [&](const char* gltfName, const char* ours) {
        auto it = prim.attributes.find(gltfName);
        if (it == prim.attributes.end()) return;
        int size = 0;
        std::vector<float> data = readFloats(model, it->second, size);
        // An attribute that can't be read is left out rather than stored empty, so the
        // hasAttribute() tests below treat it as missing. Without positions the primitive is
        // dropped; without normals they are computed.
        if (size > 0) g->setAttribute(ours, size, std::move(data));
      };
      attr("POSITION", "position");
      attr("NORMAL", "normal");
      attr("TEXCOORD_0", "uv");
      attr("COLOR_0", "color");
      if (!g->hasAttribute("position")) continue;
      // The index must be in place before the normals are computed, since it decides which
      // vertices make up each triangle and which are shared between them.
      if (prim.indices >= 0) g->index = readIndices(model, prim.indices);
      if (!g->hasAttribute("normal")) g->computeVertexNormals();
      MaterialPtr mat = material(prim.material);
      if (g->hasAttribute("color")) mat->vertexColors = true;
      group->add(makeMesh(g, mat));
    }
    if (group->children().size() == 1) {
      // Holding the mesh in a local pointer keeps it alive once the group lets go of it.
      ObjectPtr only = group->children()[0];
      group->remove(only.get());
      only->name = src.name;
      return only;
    }
    return group;
  }

  ObjectPtr node(int index, int depth) {
    const tinygltf::Node& src = model.nodes[index];
    ObjectPtr obj = src.mesh >= 0 && src.mesh < static_cast<int>(model.meshes.size())
                        ? mesh(src.mesh)
                        : makeGroup();
    // Wrapping also keeps a lone mesh's own name, since the node's name is then written to the
    // wrapper. A group from mesh() is used directly and takes the node's name in place of the
    // mesh's.
    if (obj->kind() != ObjectKind::Group) {
      // A mesh node with children or a transform of its own gets a group around it.
      auto g = makeGroup();
      g->add(obj);
      obj = g;
    }
    obj->name = src.name;
    if (src.matrix.size() == 16) {
      Mat4 m;
      // glTF stores matrices column by column, so elements 0-2, 4-6 and 8-10 are the x, y and z
      // axes. The length of each is the scale on that axis: a column of (0, 2, 0) gives scale 2
      // and direction (0, 1, 0).
      for (int i = 0; i < 16; ++i) m.m[i] = static_cast<float>(src.matrix[i]);
      // Split into translation, rotation and scale (no shear in glTF node matrices).
      const Vec3 sx{m.m[0], m.m[1], m.m[2]}, sy{m.m[4], m.m[5], m.m[6]},
          sz{m.m[8], m.m[9], m.m[10]};
      obj->scale = {length(sx), length(sy), length(sz)};
      obj->position = m.translation();
      const Vec3 x = normalize(sx), y = normalize(sy), z = normalize(sz);
      // The rotation is built from the y and z axes after their scale has been divided out; two
      // perpendicular axes are enough to fix it.
      obj->setQuaternion(Mat4::lookRotation({0, 0, 0}, -z, y));
      (void)x;
    } else {
      // tinygltf leaves these vectors empty when the file omits them, and each size test then
      // keeps the value the new group started with.
      if (src.translation.size() == 3) {
        obj->position = {static_cast<float>(src.translation[0]),
                         static_cast<float>(src.translation[1]),
                         static_cast<float>(src.translation[2])};
      }
      if (src.rotation.size() == 4) {
        obj->setQuaternion(
            {static_cast<float>(src.rotation[0]), static_cast<float>(src.rotation[1]),
             static_cast<float>(src.rotation[2]), static_cast<float>(src.rotation[3])});
      }
      if (src.scale.size() == 3) {
        obj->scale = {static_cast<float>(src.scale[0]), static_cast<float>(src.scale[1]),
                      static_cast<float>(src.scale[2])};
      }
    }
    // Node graphs are trees in valid files; the depth bound guards against cycles.
    if (depth < 64) {
      // Scene roots enter at depth 0, so a node at depth 64 is still built but its children are
      // left out.
      for (int child : src.children) {
        if (child >= 0 && child < static_cast<int>(model.nodes.size()))
          obj->add(node(child, depth + 1));
      }
    }
    return obj;
  }
};

}  // namespace

TexturePtr loadImageTexture(const std::vector<uint8_t>& bytes, std::string* error) {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  if (!decodeRgba(bytes.data(), bytes.size(), w, h, rgba)) {
    if (error) *error = "not a PNG, JPEG or WebP picture";
    return nullptr;
  }
  // The first row goes to the bottom, in place.
  const auto row = static_cast<std::ptrdiff_t>(w) * 4;
  // Only the top half is walked, since each swap settles two rows. With five rows, 0 trades with 4
  // and 1 with 3, while the middle row stays put.
  for (int y = 0; y < h / 2; ++y) {
    std::swap_ranges(rgba.begin() + y * row, rgba.begin() + (y + 1) * row,
                     rgba.begin() + (h - 1 - y) * row);
  }
  return Texture::fromPixels(w, h, std::move(rgba));
}

// Parses the bytes with file access refused, rejects models that point outside themselves, then
// builds the chosen scene under a new root group. On failure it returns null and fills error if
// one was given; parser warnings are dropped.
ObjectPtr loadGlb(const std::vector<uint8_t>& bytes, std::string* error) {
  tinygltf::TinyGLTF loader;
  // The callbacks and the image loader must be set before parsing, because tinygltf calls them
  // while it reads the model.
  tinygltf::FsCallbacks fs{noFileExists, noExpand, noRead, noWrite, nullptr};
  loader.SetFsCallbacks(fs);
  loader.SetImageLoader(decodeImage, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  if (bytes.empty() || !loader.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(),
                                                    static_cast<unsigned>(bytes.size()), "")) {
    if (error) *error = err.empty() ? "not a glTF binary" : err;
    return nullptr;
  }
  for (const auto& img : model.images) {
    // A picture with neither a buffer view nor decoded pixels was only named by its uri. The load
    // fails here with that uri in the message, rather than giving a model that lacks a texture.
    if (img.bufferView < 0 && img.image.empty()) {
      if (error) *error = "external image refused: " + img.uri;
      return nullptr;
    }
  }
  for (const auto& buf : model.buffers) {
    // rfind with position 0 can match only at the very start, so this tests for a prefix. Embedded
    // data: uris pass, as does the binary chunk, which has no uri.
    if (!buf.uri.empty() && buf.uri.rfind("data:", 0) != 0) {
      if (error) *error = "external buffer refused: " + buf.uri;
      return nullptr;
    }
  }
  Builder b{model, {}, {}};
  auto root = makeGroup();
  // defaultScene is -1 when the file names none, and the first scene is then used.
  const int sceneIndex = model.defaultScene >= 0 ? model.defaultScene : 0;
  if (sceneIndex < static_cast<int>(model.scenes.size())) {
    for (int n : model.scenes[sceneIndex].nodes) {
      if (n >= 0 && n < static_cast<int>(model.nodes.size())) root->add(b.node(n, 0));
    }
  } else {
    for (size_t n = 0; n < model.nodes.size(); ++n) root->add(b.node(static_cast<int>(n), 0));
  }
  return root;
}

}  // namespace velqa::gfx
