/*
 * Loads signed packages, an engine core and visual worlds, into the running program and falls back
 * to the bundled code when that fails. initOta builds the settings, store and sync, lets a worker
 * sync against a time limit, and activates its result or, when time runs out, the versions already
 * installed. Activation reads each library from the store, the engine first, because worlds are
 * checked against the engine then in use. One ClientState is shared by all functions; one mutex
 * lets a single sync run at a time, another guards the badge counters kept in the settings.
 */
#include "ota/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/visual/catalogue.h"
#include "engine/visual/world_registry.h"
#include "ota/loader.h"
#include "ota/package_abi.h"
#include "worlds/registry.h"

#ifndef VELQA_OTA_MANIFEST_URL_DEFAULT
// Has no scheme, so buildOtaConfig joins it to the configured origin. If it stays relative,
// initOta finds no https address and sets up no sync.
#define VELQA_OTA_MANIFEST_URL_DEFAULT "/ota/manifest.json"
#endif
#ifndef VELQA_OTA_PUBKEY_DEFAULT
#define VELQA_OTA_PUBKEY_DEFAULT ""
#endif
#ifndef VELQA_OTA_ORIGIN_DEFAULT
#define VELQA_OTA_ORIGIN_DEFAULT ""
#endif

namespace velqa::ota {

namespace {

constexpr const char* KEY_AUTO = "velqa.ota.auto";
// Holds a JSON object from world id to the number of program starts for which the world still
// counts as new.
constexpr const char* KEY_NEW = "velqa.ota.newWorlds";

using PackageFactory = std::function<std::unique_ptr<visual::VisualMode>()>;

// The settings as the client shares them between the UI thread and the boot sync's worker:
// one call at a time.
class LockedStore : public platform::KeyValueStore {
 public:
  explicit LockedStore(std::shared_ptr<platform::KeyValueStore> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> get(const std::string& key) override {
    // The lock covers this one call. A read followed by a write based on it needs a lock of its
    // own, which is why the badge functions take badgeMutex.
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_->get(key);
  }
  bool set(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_->set(key, value);
  }
  bool remove(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_->remove(key);
  }

 private:
  std::shared_ptr<platform::KeyValueStore> inner_;
  std::mutex mutex_;
};

struct ClientState {
  OtaConfig config;
  std::shared_ptr<platform::KeyValueStore> settings;
  std::shared_ptr<OtaStore> store;
  // Set only once initOta has found a key and an https manifest address; null means that updates
  // are not configured.
  std::shared_ptr<OtaSync> sync;
  std::map<std::string, PackageFactory> factories;   // by mode key
  // Lets registerOtaVisual tell a newer package of the same world, which may replace it, from
  // another world claiming the same key.
  std::map<std::string, std::string> owners;         // mode key -> world id
  std::vector<std::pair<std::string, int>> volumes;  // world id -> volume, registration order
  BootReport report;
};

ClientState& state() {
  static ClientState s;
  return s;
}

// One sync at a time (the boot remainder and "check now"); one writer of the badges.
std::mutex& syncMutex() {
  static std::mutex m;
  return m;
}
std::mutex& badgeMutex() {
  static std::mutex m;
  return m;
}

WorldSdk& sdkObject() {
  static WorldSdk sdk;
  return sdk;
}
bool& sdkInstalled() {
  static bool installed = false;
  return installed;
}

// A variable that is set but empty counts as not set.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::map<std::string, int> readBadges(platform::KeyValueStore& s) {
  std::map<std::string, int> out;
  auto text = s.get(KEY_NEW);
  if (!text) return out;
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so
  // damaged settings read as no badges.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_number()) out[it.key()] = it.value().get<int>();
  }
  return out;
}

std::vector<std::string> visualIdsOf(const std::vector<std::string>& applied) {
  std::vector<std::string> ids;
  for (const auto& a : applied) {
    const auto at = a.rfind('@');
    const std::string name = at == std::string::npos ? a : a.substr(0, at);
    if (isVisualModule(name)) ids.push_back(visualModuleId(name));
  }
  return ids;
}

// Null on any failure, and the callers then leave things as they are. The handle is not closed
// here or by the callers: the engine or the factories taken from the library go on running its
// code.
void* loadStored(const ActiveModule& m) {
  auto& s = state();
  if (!s.store) return nullptr;
  const auto bytes = s.store->readBundle(m.name, m.version);  // integrity checked again here
  if (!bytes) return nullptr;
  std::string error;
  void* handle = loadSealedLibrary(*bytes, "velqa-ota:" + m.name + "@" + m.version, &error);
  if (!handle) {
    std::fprintf(stderr, "[velqa·ota] %s@%s: import failed\n[velqa·ota]   %s\n", m.name.c_str(),
                 m.version.c_str(), error.c_str());
  }
  return handle;
}

void activateEngineCore(const ActiveModule& m) {
  void* handle = loadStored(m);
  if (!handle) return;
  using Entry = EngineNamespace* (*)();
  // The cast checks nothing: the exported function must have exactly this signature.
  auto entry = reinterpret_cast<Entry>(librarySymbol(handle, VELQA_ENGINE_CORE_ENTRY));
  std::unique_ptr<EngineNamespace> core;
  // An exception from the package's entry counts as a failed import, so the remaining modules
  // still get their turn.
  try {
    if (entry) core.reset(entry());
  } catch (...) {
    core.reset();
  }
  if (!core) {
    std::fprintf(stderr, "[velqa·ota] %s@%s: import failed\n", m.name.c_str(), m.version.c_str());
    return;
  }
  // Completeness is checked first, then age; only a core that passes both reaches setEngine, and
  // each early return leaves the engine as it was.
  if (auto problem = engineCoreProblem(*core)) {
    std::fprintf(stderr, "[velqa·ota] engine-core rejected: %s — running bundled engine\n",
                 problem->c_str());
    return;
  }
  const auto builtin = makeBuiltinEngine();
  if (engineCoreOlder(*core, *builtin)) {
    std::fprintf(stderr,
                 "[velqa·ota] engine-core %s is older than the bundled engine — keeping bundled\n",
                 m.version.c_str());
    return;
  }
  setEngine(std::shared_ptr<EngineNamespace>(core.release()));
  std::fprintf(stderr, "[velqa·ota] engine-core %s active\n", m.version.c_str());
}

void activateVisual(const ActiveModule& m) {
  void* handle = loadStored(m);
  if (!handle) return;
  using Entry = const worlds::sdk::WorldPackage* (*)();
  // The package stays the library's and is not deleted here; registerOtaVisual copies the world
  // and the factory out of it.
  auto entry = reinterpret_cast<Entry>(librarySymbol(handle, VELQA_WORLD_PACKAGE_ENTRY));
  const worlds::sdk::WorldPackage* package = nullptr;
  try {
    if (entry) package = entry();
  } catch (...) {
    package = nullptr;
  }
  if (!package) {
    std::fprintf(stderr, "[velqa·ota] %s@%s: import failed\n", m.name.c_str(), m.version.c_str());
    return;
  }
  if (registerOtaVisual(*package)) {
    std::fprintf(stderr, "[velqa·ota] %s@%s registered\n", m.name.c_str(), m.version.c_str());
  }
}

}  // namespace

OtaConfig buildOtaConfig() {
  OtaConfig c;
  c.manifestUrl = envOr("VELQA_OTA_MANIFEST_URL", VELQA_OTA_MANIFEST_URL_DEFAULT);
  c.pubKeyHex = envOr("VELQA_OTA_PUBKEY", VELQA_OTA_PUBKEY_DEFAULT);
  c.caFile = envOr("VELQA_OTA_CA_FILE", "");
  // A manifest address relative to the program's origin joins the configured origin.
  const std::string origin = envOr("VELQA_OTA_ORIGIN", VELQA_OTA_ORIGIN_DEFAULT);
  // An address that is already https ignores the origin. Otherwise "/ota/manifest.json" is
  // resolved against the origin with a slash added.
  if (c.manifestUrl.rfind("https://", 0) != 0 && !origin.empty()) {
    c.manifestUrl = resolveUrl(origin + "/", c.manifestUrl);
  }
  return c;
}

void installWorldSdk() {
  WorldSdk& sdk = sdkObject();
  sdk.contract = worlds::sdk::WORLD_PROTOCOL;
  sdk.defineWorld = &worlds::sdk::defineWorld;
  // Stores the function and not its result, so a package that calls it later gets the engine in
  // use at that time.
  sdk.engine = &Engine;
  sdkInstalled() = true;
}

const WorldSdk* worldSdk() {
  return sdkInstalled() ? &sdkObject() : nullptr;
}

std::optional<std::string> engineCoreProblem(const EngineNamespace& ns) {
  // The host calls through these members, so one that is missing has to be found before the core
  // becomes the engine.
  if (!ns.classifyArchetype || !ns.modeKey || !ns.resolve || !ns.worldEnergy || !ns.richnessOf ||
      !ns.makeSyntheticMusic || !ns.makeSectionTracker || !ns.makeDirector) {
    return std::string("API surface incomplete");
  }
  if (ns.worlds.empty()) return std::string("world table empty");
  return std::nullopt;
}

// Compares engineApi, then MusicalFrame, then the build, and the first difference decides: an
// engineApi of 1.2.0 against a bundled 1.1.0 is not older, whatever the build. If all three are
// equal the core is not older and is accepted.
bool engineCoreOlder(const EngineNamespace& core, const EngineNamespace& builtin) {
  auto find = [](const EngineNamespace& ns, const char* name) -> std::optional<std::string> {
    for (const auto& c : ns.contracts) {
      if (c.name == name) return c.version;
    }
    return std::nullopt;
  };
  const auto api = find(core, "engineApi");
  // A core that does not state its engineApi version cannot be compared and counts as older.
  if (core.contracts.empty() || !api || api->empty()) return true;
  const std::string builtinApi = find(builtin, "engineApi").value_or("0.0.0");
  if (*api != builtinApi) return cmpLoose(*api, builtinApi) < 0;
  const std::string frame = find(core, "MusicalFrame").value_or("0.0.0");
  const std::string builtinFrame = find(builtin, "MusicalFrame").value_or("0.0.0");
  if (frame != builtinFrame) return cmpLoose(frame, builtinFrame) < 0;
  return cmpLoose(core.build.empty() ? "0.0.0" : core.build, builtin.build) < 0;
}

void activateModules(const std::vector<ActiveModule>& modules) {
  // Two passes, whatever the order of the list: registerOtaVisual asks Engine() for its contracts
  // and mode keys, so a new engine has to be in place before the first world.
  for (const auto& m : modules) {
    if (m.name == "engine-core") activateEngineCore(m);
  }
  for (const auto& m : modules) {
    if (isVisualModule(m.name)) activateVisual(m);
  }
}

// All checks come before the first change, so a rejected package leaves no trace in the
// registries.
bool registerOtaVisual(const worlds::sdk::WorldPackage& package) {
  auto& s = state();
  if (!package.create || package.meta.world.id.empty()) {
    std::fprintf(stderr, "[velqa·ota] visual package rejected: not a visual module\n");
    return false;
  }
  visual::World world = package.meta.world;
  // Stated requirements decide alone and are compared with the engine in use; the plain contract
  // number counts only when there are none.
  const bool compatible = package.requirements
                              ? contractsOk(package.requirements, Engine().contracts)
                              : package.contract == worlds::sdk::WORLD_PROTOCOL;
  if (!compatible) {
    const std::string detail = package.requirements
                                   ? nlohmann::json(*package.requirements).dump()
                                   : "contract " + std::to_string(package.contract);
    std::fprintf(stderr, "[velqa·ota] visual \"%s\" rejected: incompatible (%s)\n",
                 world.id.c_str(), detail.c_str());
    return false;
  }
  // Filled in before the key is computed, so that modeKey sees the final ids.
  if (world.mode == "three" && (!world.threeId || world.threeId->empty())) world.threeId = world.id;
  if (world.mode == "field" && (!world.fieldId || world.fieldId->empty())) world.fieldId = world.id;
  const std::string key = Engine().modeKey ? Engine().modeKey(world) : visual::modeKey(world);
  auto owner = s.owners.find(key);
  if (owner != s.owners.end() && owner->second != world.id) {
    std::fprintf(stderr,
                 "[velqa·ota] visual \"%s\" rejected: modeKey %s already claimed by \"%s\"\n",
                 world.id.c_str(), key.c_str(), owner->second.c_str());
    return false;
  }
  registerWorld(world);
  s.owners[key] = world.id;
  s.factories[key] = package.create;
  if (world.mode == "three") visual::registerWorldRenderer(*world.threeId, package.create);
  const int volume = package.meta.volume.value_or(1);
  auto v = std::find_if(s.volumes.begin(), s.volumes.end(),
                        [&](const auto& p) { return p.first == world.id; });
  // A world registered again keeps its place in the list, and only its volume changes; a package
  // that names no volume goes to volume 1.
  if (v != s.volumes.end()) {
    v->second = volume;
  } else {
    s.volumes.emplace_back(world.id, volume);
  }
  return true;
}

bool hasPackageFactory(const std::string& modeKey) {
  return state().factories.count(modeKey) > 0;
}

std::unique_ptr<visual::VisualMode> otaModeFactory(const visual::World& world) {
  auto& s = state();
  // The key must be computed as in registerOtaVisual, or the package's factory would not be found.
  // Package factories win over the built-in ones, so a package can replace a bundled world.
  const std::string key = Engine().modeKey ? Engine().modeKey(world) : visual::modeKey(world);
  auto it = s.factories.find(key);
  if (it != s.factories.end()) return it->second();
  if (visual::hasVisualFactory(world.mode)) return visual::createVisual(world);
  return worlds::threeWorldsModeFactory(world);
}

std::vector<visual::World> otaWorldsForVolume(int volume) {
  std::vector<visual::World> out;
  for (const auto& [id, v] : state().volumes) {
    if (v != volume) continue;
    // The world is looked up again by id, so the list shows its present registry entry; an id the
    // registry does not know is left out.
    if (const visual::World* w = findWorld(id)) out.push_back(*w);
  }
  return out;
}

bool isNewWorld(const std::string& id) {
  auto& s = state();
  if (!s.settings) return false;
  std::lock_guard<std::mutex> lock(badgeMutex());
  const auto badges = readBadges(*s.settings);
  auto it = badges.find(id);
  return it != badges.end() && it->second > 0;
}

void markNewWorlds(const std::vector<std::string>& ids) {
  auto& s = state();
  if (!s.settings || ids.empty()) return;
  std::lock_guard<std::mutex> lock(badgeMutex());
  auto badges = readBadges(*s.settings);
  // A world that already has a badge starts again at the full count.
  for (const auto& id : ids) badges[id] = NEW_BADGE_LOADS;
  s.settings->set(KEY_NEW, nlohmann::json(badges).dump());
}

void consumeNewBadgeLoad() {
  auto& s = state();
  if (!s.settings) return;
  std::lock_guard<std::mutex> lock(badgeMutex());
  auto badges = readBadges(*s.settings);
  if (badges.empty()) return;
  std::map<std::string, int> next;
  for (const auto& [id, n] : badges) {
    // A count of 3 becomes 2, and a count of 1 is removed, so the stored object does not collect
    // old entries.
    if (n - 1 > 0) next[id] = n - 1;
  }
  s.settings->set(KEY_NEW, nlohmann::json(next).dump());
}

bool otaAutoEnabled() {
  auto& s = state();
  if (!s.settings) return true;
  // Only a stored "0" switches automatic updates off; a missing value means on.
  return s.settings->get(KEY_AUTO).value_or("1") != "0";
}

void setOtaAuto(bool on) {
  auto& s = state();
  if (s.settings) s.settings->set(KEY_AUTO, on ? "1" : "0");
}

bool otaConfigured() {
  return state().sync != nullptr;
}

void initOta(OtaConfig config) {
  auto& s = state();
  try {
    installWorldSdk();
    visual::setOtaWorldsForVolume([](int volume) { return otaWorldsForVolume(volume); });
    s.config = config;
    s.report = {};
    // Settings that are already there are kept, which is how resetOtaForTests puts its own store
    // in place of the settings file.
    if (!s.settings) {
      s.settings = std::make_shared<LockedStore>(std::make_shared<platform::SettingsStore>(
          config.settingsPath.empty() ? platform::defaultSettingsPath() : config.settingsPath));
    }
    // Leaves before anything is loaded, so `report.ran` stays false and the bundled engine and
    // worlds run.
    if (config.pubKeyHex.empty() || config.manifestUrl.rfind("https://", 0) != 0) return;
    s.store = std::make_shared<OtaStore>(
        *s.settings, config.cacheDir.empty() ? defaultCacheDir() : config.cacheDir);
    Fetch fetch = config.fetch ? config.fetch : httpsFetch(config.caFile);
    s.sync = std::make_shared<OtaSync>(config.manifestUrl, Engine().contracts, config.pubKeyHex,
                                       *s.store, std::move(fetch), config.signedUrlResolver);
    s.report.ran = true;
    if (config.cacheOnly) {
      s.report.result = s.sync->cachedOnly();
      activateModules(s.report.result.active);
      return;
    }

    struct Race {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      SyncResult result;
    };
    // Shared with the worker, which may finish and write its result long after this function has
    // returned.
    auto race = std::make_shared<Race>();
    const bool automatic = otaAutoEnabled();
    // The worker keeps what it uses alive by itself: it may outlive this pass.
    std::thread([race, sync = s.sync, store = s.store, settings = s.settings, automatic] {
      SyncResult r;
      try {
        // Released at the end of the try block, before the race lock is taken, so the two are not
        // held together.
        std::lock_guard<std::mutex> one(syncMutex());
        r = automatic ? sync->checkAndSync() : sync->cachedOnly();
      } catch (...) {
        // A failed sync still reports an empty result, so the start does not sit out the whole
        // time limit.
        r = SyncResult{};
      }
      std::lock_guard<std::mutex> lock(race->mutex);
      race->result = std::move(r);
      race->done = true;
      race->cv.notify_all();
    }).detach();

    auto done = [race] {
      std::lock_guard<std::mutex> lock(race->mutex);
      return race->done;
    };
    bool finished;
    if (config.wait) {
      // `done` takes the race lock itself, so the lock must not be held around this call.
      finished = config.wait(done, config.timeoutMs);
    } else {
      std::unique_lock<std::mutex> lock(race->mutex);
      finished = race->cv.wait_for(lock, std::chrono::milliseconds(config.timeoutMs),
                                   [&] { return race->done; });
    }
    if (!finished) {
      // The worker goes on by itself, but this pass no longer reads its result; it activates the
      // versions the store lists as installed.
      s.report.timerWon = true;
      s.report.result = SyncResult{};
      for (const auto& [name, version] : s.store->getInstalled()) {
        s.report.result.active.push_back({name, version});
      }
      activateModules(s.report.result.active);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(race->mutex);
      s.report.result = race->result;
    }
    activateModules(s.report.result.active);
    // Marked first and counted second, so the start that applies a world is already the first of
    // its NEW_BADGE_LOADS starts.
    markNewWorlds(visualIdsOf(s.report.result.applied));
    consumeNewBadgeLoad();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[velqa·ota] init failed — running bundled: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[velqa·ota] init failed — running bundled\n");
  }
}

// Waits for a boot sync that is still running. The new versions are stored but not activated here,
// so the running engine and worlds do not change. The result counts all applied modules, while
// badges go to the visual ones only; a failure gives 0.
int checkForUpdatesNow() {
  auto& s = state();
  try {
    if (s.config.cacheOnly || !s.sync) return 0;
    SyncResult r;
    {
      std::lock_guard<std::mutex> one(syncMutex());
      r = s.sync->checkAndSync();
    }
    markNewWorlds(visualIdsOf(r.applied));
    return static_cast<int>(r.applied.size());
  } catch (...) {
    return 0;
  }
}

// With null settings the next initOta opens the settings file again. Worlds already passed to
// registerWorld and an engine already set are not undone.
void resetOtaForTests(std::shared_ptr<platform::KeyValueStore> settings) {
  auto& s = state();
  s.config = OtaConfig{};
  s.settings = settings ? std::make_shared<LockedStore>(std::move(settings)) : nullptr;
  s.store.reset();
  s.sync.reset();
  s.factories.clear();
  s.owners.clear();
  s.volumes.clear();
  s.report = {};
}

BootReport lastBootReport() {
  return state().report;
}

}  // namespace velqa::ota
