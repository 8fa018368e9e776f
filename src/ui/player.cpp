#include "ui/player.h"

#include <cstdio>

#include "platform/gpu/program.h"
#include "platform/task_queue.h"

namespace velqa::ui {

using runtime::AudioSession;
using runtime::LoopStep;
using runtime::Stage;
using runtime::StageOptions;

void connectSource(AudioSession& session, const std::string& source) {
  if (source.empty()) return;
  if (source.rfind("ws://", 0) == 0) {
    runtime::RemoteOptions options;
    options.onClose = [] { std::fprintf(stderr, "%s\n", LAN_STREAM_ENDED); };
    session.captureRemote(source, std::move(options));
  } else if (source == "system" || source.rfind("cap:", 0) == 0 || source.rfind("pid:", 0) == 0) {
    session.captureNative(source, source == "system" ? "System Audio" : source);
  } else {
    session.loadFile(source);
  }
}

PlayerUi::PlayerUi(PlayerOptions options)
    : options_(std::move(options)), loop_(options_.sceneId, {options_.directed, std::nullopt}) {}

void PlayerUi::start(platform::Window& window, host::HostServices& services) {
  window_ = &window;
  services_ = &services;
  StageOptions so;
  so.flashGuard = options_.flashGuard;
  so.governorOptions =
      runtime::governorForRenderer(platform::gpu::rendererName(), window.refreshRate());
  stage_ = std::make_unique<Stage>(0, so);
  runtime::SessionOptions session;
  session.nativeCushionMs = options_.nativeCushionMs;
  audio_ = std::make_unique<AudioSession>(services.command, session);
  loop_.setAnalyser(&audio_->stereo(), audio_->pendingAudio());
  loop_.setMapFeed([audio = audio_.get()] { return audio->mapFeed(); });
  connectSource(*audio_, options_.source);
  if (!options_.tracePath.empty()) {
    std::string err;
    if (!trace_.open(options_.tracePath, &err)) {
      std::fprintf(stderr, "[velqa] cannot write the trace: %s\n", err.c_str());
    }
  }
}

void PlayerUi::frame(double nowSec) {
  if (audio_) {
    audio_->pump();
    loop_.setInputLatency(audio_->inputLatencySec());
  }
  const LoopStep step = loop_.step(nowSec);
  int w = 0, h = 0;
  window_->drawableSize(&w, &h);
  const double realDt = lastNow_ < 0 ? 1.0 / 60 : nowSec - lastNow_;
  lastNow_ = nowSec;
  stage_->present(step, realDt, w, h);
  if (trace_.isOpen()) trace_.write(runtime::traceLine(frameIndex_, step));
  ++frameIndex_;
}

void PlayerUi::onKey(const platform::WindowEvent& event) {
  if (!services_) return;
  using platform::Key;
  if (event.key == Key::Space) {
    loop_.requestTransition();  // does nothing while a world is pinned
  } else if (event.key == Key::F11 || event.key == Key::F) {
    services_->toggleFullscreen();
  } else if (event.key == Key::Escape && services_->isFullscreen()) {
    services_->toggleFullscreen();
  }
}

void PlayerUi::afterFrame() {
  platform::TaskQueue::main().runPending();
}

void PlayerUi::stop() {
  audio_.reset();
  stage_.reset();
  platform::TaskQueue::main().runPending();
  std::string err;
  if (!trace_.close(&err)) std::fprintf(stderr, "[velqa] trace incomplete: %s\n", err.c_str());
}

}  // namespace velqa::ui
