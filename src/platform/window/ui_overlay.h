// The widget overlay of the desktop window: Dear ImGui on the window's GLES 3 context, fed
// with the window's raw events, drawing text with FreeType from the system's fonts.
//
// Colour emoji live above U+FFFF, where ImGui's 16-bit characters cannot reach: the overlay
// renders the few emoji the program shows into the font atlas under private-use code points,
// and `overlayText` rewrites a UTF-8 text to those code points before ImGui sees it. Symbols no
// installed font has (the full-screen sign) are drawn into the atlas the same way.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct ImFont;

namespace velqa::platform {

class Window;
namespace gpu {
class Program;
class FullscreenTriangle;
}  // namespace gpu

// The faces the overlay loads; the fonts the setup script installs.
struct OverlayFonts {
  std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::string display = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::string emoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
};

// Pixel sizes of the faces, before the window's pixel ratio.
inline constexpr float OVERLAY_BODY_PX = 13;
inline constexpr float OVERLAY_SMALL_PX = 11;
inline constexpr float OVERLAY_WORDMARK_PX = 42;
inline constexpr float OVERLAY_MARK_PX = 15;

// `utf8` with every emoji the overlay knows replaced by its private-use code point.
std::string overlayText(std::string_view utf8);

class UiOverlay {
 public:
  // Needs the window's GL context current. Throws std::runtime_error when ImGui's GL backend
  // cannot start; a missing font file only falls back to ImGui's built-in face (logged).
  UiOverlay(Window& window, const OverlayFonts& fonts = {});
  ~UiOverlay();
  UiOverlay(const UiOverlay&) = delete;
  UiOverlay& operator=(const UiOverlay&) = delete;

  // Starts a frame of widgets; the caller then issues ImGui calls and ends with `render`, which
  // draws them over whatever the frame already holds (the default framebuffer).
  void beginFrame();
  void render();
  // Dims the whole frame behind this frame's widgets with a colour of that opacity (straight
  // alpha); asked for anew each frame.
  void dimBehind(float r, float g, float b, float a);

  // The faces: body (monospace 13 px), small (monospace 11 px), wordmark (bold sans 42 px) and
  // mark (bold sans 15 px).
  ImFont* body() const { return body_; }
  ImFont* small() const { return small_; }
  ImFont* wordmark() const { return wordmark_; }
  ImFont* mark() const { return mark_; }
  // The window's pixel ratio the faces were rasterised for; ImGui works in logical pixels.
  float pixelRatio() const { return ratio_; }

 private:
  void drawDim();

  Window& window_;
  float ratio_ = 1;
  std::array<float, 4> dim_ = {0, 0, 0, 0};
  std::shared_ptr<gpu::Program> dimProgram_;
  std::unique_ptr<gpu::FullscreenTriangle> dimTriangle_;
  ImFont* body_ = nullptr;
  ImFont* small_ = nullptr;
  ImFont* wordmark_ = nullptr;
  ImFont* mark_ = nullptr;
};

}  // namespace velqa::platform
