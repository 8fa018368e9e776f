// The program's one desktop window: SDL2 with an OpenGL ES 3.0 context.
//
// SDL stays inside window.cpp; callers see plain events and sizes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velqa::platform {

struct WindowConfig {
  std::string label = "main";
  std::string title = "VELQA Art";
  int width = 1280;  // logical pixels
  int height = 800;
  int minWidth = 640;
  int minHeight = 400;
  bool resizable = true;
  bool fullscreen = false;
  std::string iconAsset = "/icons/velqa-64.png";
};

// Hidden: the window was hidden or minimised; Shown: shown or restored again. FocusLost and
// FocusGained: the keyboard focus left or came back.
enum class WindowEventKind {
  Quit,
  Resized,
  Key,
  Activate,
  Drop,
  Hidden,
  Shown,
  FocusLost,
  FocusGained,
  Other
};

// The keys the program acts on, matched by their physical position (a T is where a US
// keyboard has it, whatever the layout prints on it); every other key arrives as Unknown.
// The arrow keys and Enter stand in for a TV remote's D-pad and OK.
enum class Key { Unknown, Space, D, F, T, F11, Escape, Left, Right, Up, Down, Enter };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  Key key = Key::Unknown;  // for Key events
  bool ctrl = false, alt = false, shift = false;
  int width = 0, height = 0;  // for Resized
  // For Drop: the files of one drop, in the order they arrived.
  std::vector<std::string> paths;
  // For Key: true when a text field, selector or other widget of the overlay had the keyboard.
  bool widgetFocused = false;
};

class UiOverlay;

class Window {
 public:
  // Opens the window and its GLES 3.0 context. Throws std::runtime_error with SDL's reason.
  explicit Window(const WindowConfig& config);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  // Drains pending events without blocking.
  std::vector<WindowEvent> pollEvents();
  void swap();
  // Brings the window to the front and asks for the keyboard focus (best effort).
  void raise();
  void setFullscreen(bool on);
  bool isFullscreen() const;
  void logicalSize(int* w, int* h) const;
  void drawableSize(int* w, int* h) const;
  void minimumSize(int* w, int* h) const;
  void setSize(int w, int h);
  double pixelRatio() const;
  // The display's refresh rate in Hz (60 when unknown).
  double refreshRate() const;
  // Whether buffer swaps wait for the display; without it the caller paces its frames.
  bool hasVsync() const { return vsync_; }
  // Wakes the event loop from another thread with an Activate event.
  static void postActivate();
  // Asks the event loop to close the window, as the window manager's close button does.
  static void postQuit();
  // Queues the events a file manager sends when files are dropped on the window (tests).
  static void postDrop(const std::vector<std::string>& paths);

 private:
  struct Impl;
  friend class UiOverlay;  // sees every raw event and the native window
  std::unique_ptr<Impl> impl_;
  std::string label_;
  bool vsync_ = false;
};

}  // namespace velqa::platform
