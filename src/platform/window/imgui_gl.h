// Included before ImGui's GLES 3 backend source: its GL calls go through the program's GL
// loader (as every other GL call does), with the desktop-only names that the loader's header
// defines hidden, so the backend takes its ES paths.
#pragma once

#include <epoxy/gl.h>

#undef GL_POLYGON_MODE
#undef GL_CLIP_ORIGIN
// The loader already declares everything the system's GLES 3 header would.
#define __gles2_gl3_h_ 1
