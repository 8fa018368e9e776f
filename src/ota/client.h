// The over-the-air client: the boot pass that brings in a newer engine core and world packages
// from the signed registry, the mode factory that prefers package renderers, the package
// worlds per volume, the "new world" badges, and the automatic/manual setting with "check now".
//
// Everything here is called on the UI thread. The boot pass's network work runs on a worker
// that touches only the offline store; activation happens on the UI thread, once per start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/visual/visual_mode.h"
#include "engine/visual/world.h"
#include "ota/sync.h"
#include "platform/store/settings_store.h"
#include "worlds/kit/sdk.h"

namespace velqa::ota {

inline constexpr long BOOT_TIMEOUT_MS = 6000;
inline constexpr int NEW_BADGE_LOADS = 3;

struct OtaConfig {
  std::string manifestUrl;
  std::string pubKeyHex;  // empty: the client stays off
  long timeoutMs = BOOT_TIMEOUT_MS;
  bool cacheOnly = false;
  OtaSync::SignedUrlResolver signedUrlResolver;
  // Settings store (opened on this path; empty: the user's) and the bundle cache folder.
  std::string settingsPath;
  std::string cacheDir;  // empty: defaultCacheDir()
  // How addresses are fetched; empty: https with the system's trust anchors plus `caFile`.
  Fetch fetch;
  std::string caFile;
  // Waits until `done` holds or `timeoutMs` passed; true when done. Tests replace the clock.
  std::function<bool(const std::function<bool()>& done, long timeoutMs)> wait;
};

// The build's configuration: the manifest address and the registry key set at build time
// (VELQA_OTA_MANIFEST_URL, VELQA_OTA_PUBKEY), each overridable by the environment variable of
// the same name; VELQA_OTA_CA_FILE adds trust anchors (test registries).
OtaConfig buildOtaConfig();

// The boot pass. Never throws, never blocks longer than the timer.
void initOta(OtaConfig config);
// Applied module count, or 0 (cache-only, no sync possible, any failure).
int checkForUpdatesNow();
bool otaAutoEnabled();
void setOtaAuto(bool on);
// Whether a key is configured (the client is on).
bool otaConfigured();

// The package factory for the world's mode key, else the engine's visual family, else the
// 3D world factory.
std::unique_ptr<visual::VisualMode> otaModeFactory(const visual::World& world);
bool hasPackageFactory(const std::string& modeKey);
std::vector<visual::World> otaWorldsForVolume(int volume);
bool registerOtaVisual(const worlds::sdk::WorldPackage& package);
inline bool registerOtaWorld(const worlds::sdk::WorldPackage& package) {
  return registerOtaVisual(package);
}

// Activation of a module list: engine core first, then the visual packages in order.
void activateModules(const std::vector<ActiveModule>& modules);

// Badges.
bool isNewWorld(const std::string& id);
void markNewWorlds(const std::vector<std::string>& ids);
void consumeNewBadgeLoad();

// The SDK object handed to packages (installed by the boot pass before any package loads).
struct WorldSdk {
  int contract = worlds::sdk::WORLD_PROTOCOL;
  worlds::sdk::WorldPackage (*defineWorld)(worlds::sdk::WorldDefinition) = nullptr;
  EngineNamespace& (*engine)() = nullptr;  // the engine in use, read at each call
};
void installWorldSdk();
const WorldSdk* worldSdk();

// Accepts a loaded engine core: the reason it is refused, or none. Exposed for tests.
std::optional<std::string> engineCoreProblem(const EngineNamespace& ns);
bool engineCoreOlder(const EngineNamespace& core, const EngineNamespace& builtin);

// Tests: forget registrations, the configuration and the store; use `settings` for badges
// and the auto setting (null: none).
void resetOtaForTests(std::shared_ptr<platform::KeyValueStore> settings = nullptr);
// The boot pass's last outcome, for tests and diagnostics.
struct BootReport {
  bool ran = false;       // a sync was made
  bool timerWon = false;  // activation used the installed map because the timer ran out
  SyncResult result;
};
BootReport lastBootReport();

}  // namespace velqa::ota
