// The source picker: the system mix, the capture devices ("input devices") and the running
// applications ("apps"), listed by the host; picking one starts its capture. The menu variant
// has a heading and a file button beside the selector; the bar variant (the gallery's header)
// is the selector alone, at most 220 px wide.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "runtime/audio/audio_session.h"

namespace velqa::ui {

enum class PickerVariant { Menu, Bar };

class SourcePicker {
 public:
  explicit SourcePicker(runtime::AudioSession& audio);
  // Lists the sources again (inside the desktop host; cheap and nearly static).
  void refresh();
  // Draws the picker (ImGui, inside a window); true when the file button was pressed. `probe`
  // is told the name of each widget just drawn.
  bool draw(PickerVariant variant, float width,
            const std::function<void(const std::string&)>& probe = nullptr);

 private:
  void poll();
  runtime::AudioSession& audio_;
  std::vector<runtime::NativeSource> sources_;
  std::future<std::vector<runtime::NativeSource>> pending_;
};

}  // namespace velqa::ui
