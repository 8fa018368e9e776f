// The widget overlay: ImGui's SDL2 and GLES 3 backends (built from the library's example
// sources, see CMakeLists.txt), the FreeType font builder, and colour emoji in the atlas.
//
//   1. Emoji mapping (overlayText)
//   2. Atlas glyphs we render ourselves (emoji from the colour font, the full-screen sign)
//   3. The overlay's life and frame
#include "platform/window/ui_overlay.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/gpu/program.h"
#include "platform/window/window_impl.h"

// The backends' entry points (their sources are compiled into this library).
bool ImGui_ImplSDL2_InitForOpenGL(SDL_Window* window, void* sdl_gl_context);
void ImGui_ImplSDL2_Shutdown();
void ImGui_ImplSDL2_NewFrame();
bool ImGui_ImplSDL2_ProcessEvent(const SDL_Event* event);
bool ImGui_ImplOpenGL3_Init(const char* glsl_version);
void ImGui_ImplOpenGL3_Shutdown();
void ImGui_ImplOpenGL3_NewFrame();
void ImGui_ImplOpenGL3_RenderDrawData(ImDrawData* draw_data);

namespace velqa::platform {

// --- 1. Emoji mapping ----------------------------------------------------------------------

namespace {

struct EmojiSlot {
  char32_t emoji;
  ImWchar slot;  // private-use code point in the atlas
};

// The emoji the program's texts use.
constexpr std::array<EmojiSlot, 7> EMOJI = {{{U'\U0001F4C1', 0xE000},
                                             {U'\U0001F50A', 0xE001},
                                             {U'\U0001F4FA', 0xE002},
                                             {U'\U0001F4BB', 0xE003},
                                             {U'\U0001F4E1', 0xE004},
                                             {U'\U0001F39B', 0xE005},
                                             {U'\U0001F3BC', 0xE006}}};
constexpr ImWchar FULLSCREEN_SIGN = 0x26F6;  // no installed face has it: drawn by hand
constexpr char32_t VARIATION_SELECTOR = 0xFE0F;

// Decodes one UTF-8 sequence at `i`; malformed bytes decode as themselves, one at a time.
char32_t decode(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string overlayText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t start = i;
    const char32_t cp = decode(utf8, i);
    if (cp == VARIATION_SELECTOR) continue;
    const auto it = std::find_if(EMOJI.begin(), EMOJI.end(),
                                 [cp](const EmojiSlot& e) { return e.emoji == cp; });
    if (it != EMOJI.end()) {
      encode(it->slot, out);
    } else {
      out.append(utf8.substr(start, i - start));
    }
  }
  return out;
}

// --- 2. Atlas glyphs we render ourselves ----------------------------------------------------

namespace {

// A glyph image in straight RGBA, ready for the atlas.
struct GlyphImage {
  ImWchar code = 0;
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// Renders the emoji with the colour font (a bitmap font with one large strike) and scales each
// down to `px` with a box filter.
std::vector<GlyphImage> renderEmoji(const std::string& fontPath, int px) {
  std::vector<GlyphImage> out;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return out;
  FT_Face face = nullptr;
  if (FT_New_Face(lib, fontPath.c_str(), 0, &face) != 0) {
    std::fprintf(stderr, "[velqa] emoji font missing (%s); icons show as boxes\n",
                 fontPath.c_str());
    FT_Done_FreeType(lib);
    return out;
  }
  if (face->num_fixed_sizes > 0) FT_Select_Size(face, 0);
  for (const EmojiSlot& e : EMOJI) {
    const FT_UInt index = FT_Get_Char_Index(face, e.emoji);
    if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_COLOR) != 0) continue;
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = face->glyph->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) continue;
    const double scale = static_cast<double>(px) / std::max(bm.width, bm.rows);
    GlyphImage g;
    g.code = e.slot;
    g.w = std::max(1, static_cast<int>(std::lround(bm.width * scale)));
    g.h = std::max(1, static_cast<int>(std::lround(bm.rows * scale)));
    g.rgba.assign(static_cast<size_t>(g.w * g.h * 4), 0);
    for (int y = 0; y < g.h; ++y) {
      for (int x = 0; x < g.w; ++x) {
        const int x0 = static_cast<int>(x / scale), x1 = std::max(x0 + 1, int((x + 1) / scale));
        const int y0 = static_cast<int>(y / scale), y1 = std::max(y0 + 1, int((y + 1) / scale));
        double acc[4] = {0, 0, 0, 0};
        int n = 0;
        for (int sy = y0; sy < std::min<int>(y1, bm.rows); ++sy) {
          const uint8_t* row = bm.buffer + sy * bm.pitch;
          for (int sx = x0; sx < std::min<int>(x1, bm.width); ++sx, ++n) {
            for (int c = 0; c < 4; ++c) acc[c] += row[sx * 4 + c];
          }
        }
        if (n == 0) continue;
        // Premultiplied BGRA to straight RGBA.
        const double a = acc[3] / n;
        uint8_t* o = &g.rgba[static_cast<size_t>((y * g.w + x) * 4)];
        const double un = a > 0 ? 255.0 / a : 0;
        o[0] = static_cast<uint8_t>(std::min(255.0, acc[2] / n * un));
        o[1] = static_cast<uint8_t>(std::min(255.0, acc[1] / n * un));
        o[2] = static_cast<uint8_t>(std::min(255.0, acc[0] / n * un));
        o[3] = static_cast<uint8_t>(a);
      }
    }
    out.push_back(std::move(g));
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return out;
}

// The full-screen sign: four corner brackets in white.
GlyphImage fullscreenSign(int px) {
  GlyphImage g;
  g.code = FULLSCREEN_SIGN;
  g.w = g.h = px;
  g.rgba.assign(static_cast<size_t>(px * px * 4), 0);
  const int m = std::max(1, px / 8), arm = std::max(2, px * 3 / 10),
            t = std::max(1, px / 10);  // margin, arm length, stroke
  auto plot = [&](int x, int y) {
    uint8_t* o = &g.rgba[static_cast<size_t>((y * px + x) * 4)];
    o[0] = o[1] = o[2] = o[3] = 255;
  };
  for (int y = m; y < px - m; ++y) {
    for (int x = m; x < px - m; ++x) {
      const bool left = x < m + t, right = x >= px - m - t, top = y < m + t,
                 bottom = y >= px - m - t;
      const bool nearX = x < m + arm || x >= px - m - arm;
      const bool nearY = y < m + arm || y >= px - m - arm;
      if (((left || right) && nearY) || ((top || bottom) && nearX)) plot(x, y);
    }
  }
  return g;
}

}  // namespace

// --- 3. The overlay's life and frame --------------------------------------------------------

namespace {

ImFont* addFace(ImGuiIO& io, const std::string& path, float px, const ImWchar* ranges) {
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "[velqa] font missing (%s); using the built-in face\n", path.c_str());
    ImFontConfig cfg;
    cfg.SizePixels = px;
    return io.Fonts->AddFontDefault(&cfg);
  }
  ImFontConfig cfg;
  cfg.OversampleH = cfg.OversampleV = 1;
  cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  return io.Fonts->AddFontFromFileTTF(path.c_str(), px, &cfg, ranges);
}

}  // namespace

UiOverlay::UiOverlay(Window& window, const OverlayFonts& fonts) : window_(window) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the widgets' layout is stored
  io.LogFilename = nullptr;
  ratio_ = static_cast<float>(std::max(1.0, window.pixelRatio()));

  // Latin, punctuation, arrows, the symbols the texts use, and the private-use emoji slots.
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2030, 0x2190, 0x21FF, 0x2200, 0x22FF,
                                   0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0};
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  body_ = addFace(io, fonts.mono, OVERLAY_BODY_PX * ratio_, ranges);
  small_ = addFace(io, fonts.mono, OVERLAY_SMALL_PX * ratio_, ranges);
  wordmark_ = addFace(io, fonts.display, OVERLAY_WORDMARK_PX * ratio_, ranges);
  mark_ = addFace(io, fonts.display, OVERLAY_MARK_PX * ratio_, ranges);
  io.FontGlobalScale = 1.0f / ratio_;

  // Our own glyphs go into the atlas as custom rectangles of the two monospace faces.
  struct Pending {
    int rect;
    const GlyphImage* image;
  };
  std::vector<GlyphImage> images[2];
  std::vector<Pending> pending;
  ImFont* faces[2] = {body_, small_};
  const float sizes[2] = {OVERLAY_BODY_PX * ratio_, OVERLAY_SMALL_PX * ratio_};
  for (int f = 0; f < 2; ++f) {
    const int px = static_cast<int>(std::lround(sizes[f]));
    images[f] = renderEmoji(fonts.emoji, px);
    images[f].push_back(fullscreenSign(px));
  }
  for (int f = 0; f < 2; ++f) {
    for (const GlyphImage& g : images[f]) {
      const int rect = io.Fonts->AddCustomRectFontGlyph(
          faces[f], g.code, g.w, g.h, static_cast<float>(g.w) + sizes[f] * 0.15f,
          ImVec2(0, std::round(sizes[f] * 0.95f - g.h)));
      pending.push_back({rect, &g});
    }
  }
  io.Fonts->Build();
  unsigned char* tex = nullptr;
  int tw = 0, th = 0;
  io.Fonts->GetTexDataAsRGBA32(&tex, &tw, &th);
  for (const Pending& p : pending) {
    const ImFontAtlasCustomRect* r = io.Fonts->GetCustomRectByIndex(p.rect);
    if (!r || !r->IsPacked()) continue;
    for (int y = 0; y < p.image->h; ++y) {
      std::copy_n(&p.image->rgba[static_cast<size_t>(y * p.image->w * 4)], p.image->w * 4,
                  tex + ((r->Y + y) * tw + r->X) * 4);
    }
  }

  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 6;
  style.FrameRounding = 4;
  style.GrabRounding = 4;
  style.WindowBorderSize = 0;
  style.Colors[ImGuiCol_WindowBg] = ImVec4(0, 0, 0, 0.62f);
  style.Colors[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 0.08f);
  style.Colors[ImGuiCol_FrameBgHovered] = ImVec4(1, 1, 1, 0.16f);
  style.Colors[ImGuiCol_FrameBgActive] = ImVec4(1, 1, 1, 0.22f);
  style.Colors[ImGuiCol_Button] = ImVec4(1, 1, 1, 0.10f);
  style.Colors[ImGuiCol_ButtonHovered] = ImVec4(1, 1, 1, 0.20f);
  style.Colors[ImGuiCol_ButtonActive] = ImVec4(1, 1, 1, 0.30f);
  style.Colors[ImGuiCol_SliderGrab] = ImVec4(0.55f, 0.8f, 1, 0.9f);
  style.Colors[ImGuiCol_SliderGrabActive] = ImVec4(0.7f, 0.9f, 1, 1);
  style.Colors[ImGuiCol_CheckMark] = ImVec4(0.55f, 0.8f, 1, 1);
  style.Colors[ImGuiCol_Header] = ImVec4(0.55f, 0.8f, 1, 0.25f);
  style.Colors[ImGuiCol_HeaderHovered] = ImVec4(0.55f, 0.8f, 1, 0.35f);
  style.Colors[ImGuiCol_PopupBg] = ImVec4(0.04f, 0.04f, 0.06f, 0.96f);

  if (!ImGui_ImplSDL2_InitForOpenGL(window.impl_->window, window.impl_->context) ||
      !ImGui_ImplOpenGL3_Init("#version 300 es")) {
    ImGui::DestroyContext();
    throw std::runtime_error("the widget overlay cannot start on this GL context");
  }
  window.impl_->observer = [](const SDL_Event& e) { ImGui_ImplSDL2_ProcessEvent(&e); };
  window.impl_->overlayHasKeyboard = [] {
    return ImGui::GetIO().WantCaptureKeyboard || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  };
}

UiOverlay::~UiOverlay() {
  window_.impl_->observer = nullptr;
  window_.impl_->overlayHasKeyboard = nullptr;
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
}

void UiOverlay::beginFrame() {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // The backend prefers the global pointer state, which SDL on X11 refreshes only on raw input
  // events; a pointer warped by another program (or moved while the window is not focused)
  // would stay where it was. The window's own motion events are always current.
  int x = 0, y = 0;
  SDL_GetMouseState(&x, &y);
  ImGuiIO& io = ImGui::GetIO();
  if (SDL_GetMouseFocus() == window_.impl_->window) {
    io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
  } else if (!ImGui::IsAnyMouseDown()) {
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }
  ImGui::NewFrame();
}

void UiOverlay::dimBehind(float r, float g, float b, float a) {
  dim_ = {r, g, b, a};
}

void UiOverlay::drawDim() {
  // A flat colour blended over the frame with a program of its own: ImGui's would sample its
  // font atlas at every pixel of the window, which a software rasteriser pays for dearly.
  if (!dimProgram_) {
    static const char* VERT =
        "#version 300 es\nlayout(location = 0) in vec2 aPos;\n"
        "void main() { gl_Position = vec4(aPos, 0.0, 1.0); }\n";
    static const char* FRAG =
        "#version 300 es\nprecision mediump float;\nuniform vec4 uColor;\nout vec4 o;\n"
        "void main() { o = uColor; }\n";
    std::string error;
    dimProgram_ = gpu::buildProgram(VERT, FRAG, &error);
    if (!dimProgram_) {
      std::fprintf(stderr, "[velqa] overlay dim unavailable: %s\n", error.c_str());
      dim_[3] = 0;
      return;
    }
    dimTriangle_ = std::make_unique<gpu::FullscreenTriangle>();
  }
  const ImGuiIO& io = ImGui::GetIO();
  glViewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
             static_cast<GLsizei>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
  glUseProgram(dimProgram_->id());
  glUniform4f(dimProgram_->uniform("uColor"), dim_[0], dim_[1], dim_[2], dim_[3]);
  dimTriangle_->draw();
  glUseProgram(0);
}

void UiOverlay::render() {
  if (dim_[3] > 0) drawDim();
  dim_[3] = 0;
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace velqa::platform
