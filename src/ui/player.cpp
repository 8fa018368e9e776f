/*
 * Runs the player as a view of the shell: each frame hands the screen's choices to the music loop,
 * steps it, presents the result through the stage and then draws the overlay. Keys and dropped
 * files change the screen model or the audio session, and the next frame picks the changes up. The
 * audio, settings, window and trace are borrowed from the shell and stay behind when the view
 * stops. The start method has to run before the first frame, since it creates the screen and the
 * stage.
 */
#include "ui/player.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ota/client.h"
#include "platform/gpu/program.h"
#include "platform/task_queue.h"
#include "platform/window/ui_overlay.h"

namespace velqa::ui {

using runtime::AudioSession;
using runtime::LoopStep;
using runtime::Stage;
using runtime::StageOptions;

PlayerUi::PlayerUi(Shell& shell)
    : shell_(shell),
      options_(shell.options),
      loop_(initialSceneId(options_.world, sessionStore()), {options_.directed, std::nullopt}),
      window_(shell.window),
      services_(shell.services),
      audio_(shell.audio.get()),
      settings_(shell.settings.get()),
      overlay_(options_.bare ? nullptr : shell.overlay.get()),
      trace_(shell.trace) {}

PlayerUi::~PlayerUi() = default;

void PlayerUi::start() {
  // The screen model comes first: the stage options below read its sensitivity, and files opened
  // at the end of this method may need its toast.
  screen_.emplace(loop_.sceneId(), 0);
  screen_->setDirected(options_.directed, 0);
  StageOptions so;
  so.flashGuard = options_.flashGuard;
  so.governor = adaptiveResolution(*settings_);
  so.sensitivity = screen_->sensitivity();
  so.governorOptions =
      runtime::governorForRenderer(platform::gpu::rendererName(), window_->refreshRate());
  stage_ = std::make_unique<Stage>(0, so);
  loop_.setAnalyser(&audio_->stereo(), audio_->pendingAudio());
  loop_.setMapFeed([audio = audio_] { return audio->mapFeed(); });
  loop_.setStemReader([audio = audio_](double t) { return audio->readStems(t); });
  // A background separation shows its progress and its outcome on the chip.
  unsubscribeSeparation_ = audio_->onSeparation(
      [this](const analysis::SeparationStatus& st) { chip_.update(st, nowMs_); });
  if (overlay_) picker_ = std::make_unique<SourcePicker>(*audio_);
  // The second picker also requires native audio.
  if (overlay_ && audio_->isNativeAudio()) tvPicker_ = std::make_unique<TvPicker>(*audio_);
  if (!options_.stems.empty()) playFiles(options_.stems, 0);
  updates_.emplace([] { return ota::checkForUpdatesNow(); }, ota::otaAutoEnabled(),
                   [](bool on) { ota::setOtaAuto(on); });
}

void PlayerUi::pollUpdates(double nowMs) {
  if (updates_) {
    if (auto applied = updates_->poll(); applied && *applied > 0) {
      // The new modules activate at boot: restart into the same program.
      screen_->showToast(worldUpdatesToast(*applied), nowMs);
      // An empty string means restarting the same program, a path means starting that executable,
      // and an unset value means no restart is due.
      restartInto_ = std::string();
      // The restart waits as long as the toast is shown, so the message can be read first.
      restartAtMs_ = nowMs + TOAST_SEC * 1000;
    }
  }
  // Waiting for zero seconds only asks whether the result is there, so a running update does not
  // hold up the frame.
  if (shell_.selfUpdate.valid() &&
      shell_.selfUpdate.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    if (auto installed = shell_.selfUpdate.get()) {
      screen_->showToast(shellUpdateToast(installed->version), nowMs);
      restartInto_ = installed->executable;
      restartAtMs_ = nowMs + TOAST_SEC * 1000;
    }
  }
  if (restartInto_ && nowMs >= restartAtMs_ && services_) {
    // A restart service that is not set counts as a failed restart.
    const bool restarted =
        restartInto_->empty() ? (services_->relaunch && services_->relaunch())
                              : (services_->relaunchInto && services_->relaunchInto(*restartInto_));
    if (!restarted) std::fprintf(stderr, "[velqa] cannot restart the program\n");
    // Cleared whether or not the restart worked, so a failure is reported once and not tried again
    // on every frame.
    restartInto_.reset();
  }
}

void PlayerUi::frame(double nowSec) {
  const double mono = runtime::monotonicSec();
  nowMs_ = nowSec * 1000;
  // The screen's choices are passed on before the step is taken, so a key pressed since the last
  // frame takes effect in this one.
  loop_.setInputLatency(audio_->inputLatencySec());
  screen_->setLoaded(!audio_->sourceLabel().empty(), nowMs_);
  loop_.setSensitivity(screen_->sensitivity());
  loop_.setInstrumentDrive(screen_->instrumentDrive());
  loop_.setDirected(screen_->directed());
  loop_.setSceneId(screen_->sceneId());
  stage_->setSensitivity(screen_->sensitivity());

  const LoopStep step = loop_.step(nowSec);
  lastFrame_ = step.frame;
  int w = 0, h = 0;
  window_->drawableSize(&w, &h);
  const double realDt = lastNow_ < 0 ? 1.0 / 60 : nowSec - lastNow_;
  lastNow_ = nowSec;
  stage_->present(step, realDt, w, h);
  // Sensitivity is applied to a copy, which serves only to record the shown intensity for the
  // trace. The step's own state stays unchanged for the rows, label and trace line below.
  visual::DirectorState shown = step.state;
  runtime::applySensitivity(shown, screen_->sensitivity());
  renderIntensity_ = shown.render.intensity;

  // One director row per cross-fade, at its first frame.
  if (auto incoming = transitions_.update(step.state)) {
    appendTrainingRow(*settings_, trainingRow("director", incoming, step.frame));
  }
  screen_->publishLabel(worldLabel(step.state));
  pollUpdates(nowMs_);
  // Drawn after the stage so that it lies on top of the picture; its time step is limited to 0.1 s
  // after a stall.
  if (overlay_) drawOverlay(nowMs_, std::min(0.1, realDt));
  if (trace_.isOpen()) {
    trace_.write(uiTrace(runtime::traceLine(shell_.frameIndex, step, mono), nowMs_));
    trace_.flush();  // tests follow the window's trace while it runs
  }
  ++shell_.frameIndex;

  // The gallery's hand-over is removed only once the player has been shown with it.
  if (!handOverCleared_) {
    sessionStore().remove(SCENE_KEY);
    handOverCleared_ = true;
  }
}

std::string PlayerUi::uiTrace(const std::string& frameLine, double nowMs) const {
  // The frame's line gains the screen's state: what is shown and where the widgets are.
  nlohmann::ordered_json ui;
  ui["scene"] = screen_->sceneId();
  ui["volume"] = screen_->volume();
  ui["directed"] = screen_->directed();
  ui["sensitivity"] = screen_->sensitivity();
  ui["instrumentDrive"] = screen_->instrumentDrive();
  ui["training"] = screen_->trainingMode();
  ui["loaded"] = screen_->loaded();
  ui["source"] = audio_ ? audio_->sourceLabel() : "";
  // Without an overlay these flags are reported as false, whatever the screen model says.
  ui["home"] = overlay_ && homeShown_;
  ui["panel"] = overlay_ && screen_->controlsShown(nowMs);
  ui["panelAlpha"] = overlay_ ? panelAlpha_ : 0.0f;
  const Toast* t = screen_->toast(nowMs);
  ui["toast"] = t ? nlohmann::ordered_json(t->text) : nlohmann::ordered_json(nullptr);
  ui["label"] = screen_->label();
  ui["renderIntensity"] = renderIntensity_;
  // The governor's internal resolution, as a fraction of the window's width and height.
  ui["renderScale"] = stage_ ? stage_->quality() : 1.0;
  ui["mouse"] = {mouse_[0], mouse_[1]};
  ui["hover"] = screen_->hover();
  nlohmann::ordered_json w = nlohmann::ordered_json::object();
  for (const auto& [name, r] : widgets_) w[name] = {r[0], r[1], r[2], r[3]};
  ui["widgets"] = std::move(w);
  // Splices the screen's object in before the last closing brace, so {"a":1} becomes
  // {"a":1,"ui":{...}}. A line without a brace is returned as it came.
  const size_t end = frameLine.rfind('}');
  if (end == std::string::npos) return frameLine;
  return frameLine.substr(0, end) + ",\"ui\":" + ui.dump() + frameLine.substr(end);
}

void PlayerUi::logMark(const char* src) {
  // Before the first frame there is no music to describe, so a mark made that early is dropped.
  if (!lastFrame_ || !settings_) return;
  appendTrainingRow(*settings_, trainingRow(src, std::nullopt, *lastFrame_));
}

void PlayerUi::onKey(const platform::WindowEvent& event) {
  // Keys can only be handled once start() has created the screen.
  if (!screen_) return;
  using platform::Key;
  // The order of the tests is the rule: the Ctrl+Alt shortcuts work even while a widget has the
  // keyboard, space leaves that decision to the screen, and the keys below are ignored then.
  if (event.ctrl && event.alt && event.key == Key::T) {
    screen_->toggleTraining(nowMs_);
  } else if (event.ctrl && event.alt && event.key == Key::D) {
    screen_->toggleInstrumentDrive(nowMs_);
  } else if (event.key == Key::Space) {
    // A transition press both asks for the cut and logs a mark; the mark-only case logs the moment
    // and leaves the picture alone.
    switch (screen_->space(event.widgetFocused)) {
      case SpaceAction::Ignore:
        break;
      case SpaceAction::Transition:
        loop_.requestTransition();
        logMark(screen_->markSource());
        break;
      case SpaceAction::MarkOnly:
        logMark(screen_->markSource());
        break;
    }
  } else if (event.widgetFocused) {
    return;
  } else if (event.key == Key::F11 || (event.key == Key::F && !event.ctrl && !event.alt)) {
    services_->toggleFullscreen();
  } else if (event.key == Key::Escape && services_->isFullscreen()) {
    services_->toggleFullscreen();
  }
}

void PlayerUi::playFiles(const std::vector<std::string>& paths, double nowMs) {
  const std::string problem = playDropped(*audio_, paths);
  // An empty text means the files were accepted; otherwise the reason appears as a toast.
  if (!problem.empty()) screen_->showToast(problem, nowMs);
}

void PlayerUi::onDrop(const std::vector<std::string>& paths) {
  if (screen_) playFiles(paths, nowMs_);
}

void PlayerUi::stop() {
  // The visuals go; the audio, settings and trace stay with the shell.
  if (unsubscribeSeparation_) unsubscribeSeparation_();
  unsubscribeSeparation_ = nullptr;
  stage_.reset();
}

}  // namespace velqa::ui
