/*
 * Decodes a picture file to four channels and uploads it as a texture that the caller owns and
 * later passes to deletePictureTexture().
 */
#include "platform/gpu/picture_texture.h"

#include <epoxy/gl.h>
#include <stb/stb_image.h>

namespace velqa::platform::gpu {

unsigned loadPictureTexture(const std::string& path) {
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (!px) return 0;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, 0);
  // GL has copied the pixels by the time glTexImage2D returns, so the decoded buffer can go.
  stbi_image_free(px);
  return tex;
}

void deletePictureTexture(unsigned texture) {
  // Lets the 0 of a failed load be passed in without touching GL.
  if (texture == 0) return;
  const GLuint t = texture;
  glDeleteTextures(1, &t);
}

}  // namespace velqa::platform::gpu
