/*
 * Runs the window's UI layer: it builds what the views share, then drives one view at a time until
 * the window closes. Start fills the shell in dependency order, settings before audio and the view
 * last. Each frame first carries out a pending view switch, then pumps the audio, then lets the
 * view draw. Stop releases things in roughly the reverse order, and the helpers above the class
 * turn source strings and dropped files into calls on the audio session.
 */
#include "ui/shell.h"

#include <cstdio>
#include <thread>

#include "host/self_update.h"
#include "ota/client.h"
#include "platform/task_queue.h"
#include "platform/window/ui_overlay.h"
#include "runtime/audio/stem_separation.h"
#include "ui/gallery.h"
#include "ui/player.h"
#include "ui/player_model.h"

namespace velqa::ui {

platform::MemoryStore& sessionStore() {
  static platform::MemoryStore store;
  return store;
}

void connectSource(runtime::AudioSession& session, const std::string& source) {
  if (source.empty()) return;
  if (source.rfind("ws://", 0) == 0) {
    runtime::RemoteOptions options;
    options.onClose = [] { std::fprintf(stderr, "%s\n", LAN_STREAM_ENDED); };
    // The prefixes are tested first because everything they do not match is taken as a file path,
    // so "pid:12" starts a capture while "song.wav" is loaded.
    session.captureRemote(source, std::move(options));
  } else if (source == "system" || source.rfind("cap:", 0) == 0 || source.rfind("pid:", 0) == 0) {
    session.captureNative(source, source == "system" ? "System Audio" : source);
  } else {
    session.loadFile(source);
  }
}

std::string playDropped(runtime::AudioSession& session, const std::vector<std::string>& paths) {
  switch (dropAction(paths.size())) {
    case DropAction::Nothing:
      return {};
    case DropAction::PlayFile: {
      std::string reason;
      if (session.loadFile(paths.front(), &reason)) return {};
      return "cannot play this file: " + reason;
    }
    case DropAction::LoadStems: {
      std::string reason;
      if (session.loadStems(paths, &reason)) return {};
      return STEMS_REFUSED + reason;
    }
  }
  // Reached only if the action is none of the enumerators above; the empty string counts as
  // success.
  return {};
}

void startUpdates(Shell& shell) {
  // This version has started: the one it replaced can go.
  const std::string root = host::selfInstallRoot();
  if (host::appFlavor(root) == "standalone") {
    // Runs before the thread below starts, so finishing the last update never overlaps the next
    // one.
    host::finishSelfUpdate(root);
    // The program's own update runs in the background; a system installation never checks.
    auto done = std::make_shared<std::promise<std::optional<ShellUpdate>>>();
    // Elsewhere this future stays invalid, so a view must test valid() before polling it. A
    // promise's future does not block when destroyed, unlike one from std::async, so closing the
    // window does not wait for the update.
    shell.selfUpdate = done->get_future();
    std::thread([done] {
      std::optional<ShellUpdate> out;
      std::string version;
      if (auto installed = host::runSelfUpdate(host::buildUpdaterConfig(), &version)) {
        out = ShellUpdate{version, installed->executable};
      }
      // Set even when nothing was installed; the poller then gets an empty optional rather than
      // waiting on.
      done->set_value(out);
    }).detach();
  }
  // The over-the-air boot pass: capped in time, never fails, and done before any view reads
  // the engine or the catalogue.
  ota::OtaConfig config = ota::buildOtaConfig();
  config.settingsPath = shell.options.settingsPath;
  ota::initOta(std::move(config));
}

AppUi::AppUi(PlayerOptions options) {
  shell_.options = std::move(options);
}

// Defined here because the header only forward-declares UiOverlay, and deleting it through
// unique_ptr needs the full type.
AppUi::~AppUi() = default;

std::unique_ptr<View> AppUi::makeView(ViewKind kind) {
  if (kind == ViewKind::Gallery) return std::make_unique<GalleryUi>(shell_);
  return std::make_unique<PlayerUi>(shell_);
}

void AppUi::start(platform::Window& window, host::HostServices& services) {
  shell_.window = &window;
  shell_.services = &services;
  const PlayerOptions& o = shell_.options;
  shell_.settings = std::make_unique<platform::SettingsStore>(
      o.settingsPath.empty() ? platform::defaultSettingsPath() : o.settingsPath);
  runtime::SessionOptions session;
  session.nativeCushionMs = o.nativeCushionMs;
  // Background separation is off unless the setting turns it on.
  session.separate = shell_.settings->get(SEP_AUTO_KEY) == std::optional<std::string>("1");
  session.stemCacheDir = runtime::defaultStemCacheDir();
  shell_.audio = std::make_unique<runtime::AudioSession>(services.command, session);
  connectSource(*shell_.audio, o.source);
  if (!o.tracePath.empty()) {
    std::string err;
    // A trace that cannot be opened is reported and startup goes on without it.
    if (!shell_.trace.open(o.tracePath, &err)) {
      std::fprintf(stderr, "[velqa] cannot write the trace: %s\n", err.c_str());
    }
  }
  startUpdates(shell_);
  // Only a bare player skips the overlay; a bare gallery still gets one. If building it throws,
  // the pointer stays null and the window runs without widgets.
  if (!o.bare || o.gallery) {
    try {
      shell_.overlay = std::make_unique<platform::UiOverlay>(window);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[velqa] controls unavailable: %s\n", e.what());
    }
  }
  view_ = makeView(o.gallery ? ViewKind::Gallery : ViewKind::Player);
  view_->start();
}

void AppUi::frame(double nowSec) {
  if (shell_.requested) {
    // The closing view's visuals go before the next view builds its own; the audio stays.
    view_->stop();
    view_.reset();
    view_ = makeView(*shell_.requested);
    // Cleared after makeView has read it but before start, so a request made while the new view
    // starts is kept for the next frame.
    shell_.requested.reset();
    view_->start();
  }
  shell_.audio->pump();
  view_->frame(nowSec);
}

void AppUi::onKey(const platform::WindowEvent& event) {
  // There is no view before start or after stop, so input arriving then is dropped.
  if (view_) view_->onKey(event);
}

void AppUi::onDrop(const std::vector<std::string>& paths) {
  if (view_) view_->onDrop(paths);
}

void AppUi::afterFrame() {
  platform::TaskQueue::main().runPending();
}

void AppUi::stop() {
  if (view_) view_->stop();
  view_.reset();
  shell_.overlay.reset();
  shell_.audio.reset();
  // Tasks still queued, including those queued by the teardown above, run now and find no view,
  // overlay or audio session.
  platform::TaskQueue::main().runPending();
  std::string err;
  if (!shell_.trace.close(&err)) {
    std::fprintf(stderr, "[velqa] trace incomplete: %s\n", err.c_str());
  }
}

}  // namespace velqa::ui
