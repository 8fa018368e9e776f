// The player screen's rules without pixels: scene id at open, slider, auto-hide, keys, toasts,
// the transition log, the source picker's groups and drops.
#include "ui/player_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/visual/catalogue.h"

namespace velqa::ui {
namespace {

using platform::MemoryStore;

// Precedence is option, then hand-over, then the built-in "starfarer", and an id that names no
// world is passed over as if it had not been given. Each case gets its own store, so a hand-over
// written for one cannot leak into the next.
TEST(PlayerModel, SceneIdAtOpen) {
  const struct {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> handOver;
    std::string expected;
  } cases[] = {
      {"a world outside both volumes", "calibration-grid", std::nullopt, "calibration-grid"},
      {"the option wins over the hand-over", "verdant", "neon-pulse", "verdant"},
      {"an unknown option falls back to the hand-over", "no-such-world", "neon-pulse",
       "neon-pulse"},
      {"nothing given", std::nullopt, std::nullopt, "starfarer"},
      {"an unknown option and no hand-over", "no-such-world", std::nullopt, "starfarer"},
  };
  for (const auto& c : cases) {
    MemoryStore session;
    if (c.handOver) session.set(SCENE_KEY, *c.handOver);
    EXPECT_EQ(initialSceneId(c.option, session), c.expected) << c.name;
  }
}

TEST(PlayerModel, VolumeOfTheSceneAndChoosingAVolume) {
  EXPECT_EQ(volumeOf("starfarer"), 2);
  EXPECT_EQ(volumeOf("neon-pulse"), 1);
  EXPECT_EQ(volumeOf("calibration-grid"), 1);  // in no volume: Vol 1 shows
  // Opening on a volume 2 scene means choosing volume 1 has to move both the volume and the scene,
  // which lands on the first of the art worlds.
  PlayerScreen screen("starfarer", 0);
  EXPECT_EQ(screen.volume(), 2);
  screen.chooseVolume(1, 10);
  EXPECT_EQ(screen.volume(), 1);
  EXPECT_EQ(screen.sceneId(), visual::artWorlds().front().id);
}

// The expected values sit 0.05 apart between 0.1 and 0.9. 0.57 is 11.4 steps and drops to 0.55,
// while 0.575 is 11.5 steps and rises to 0.6. Input beyond either end is clamped, and NaN gives
// 0.55 instead of spreading into the setting.
TEST(PlayerModel, SensitivitySnapsToTheSlider) {
  const struct {
    double in, out;
  } cases[] = {{0.55, 0.55}, {0.57, 0.55}, {0.575, 0.6}, {0.05, 0.1},
               {1.2, 0.9},   {0.1, 0.1},   {0.9, 0.9},   {NAN, 0.55}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(snapSensitivity(c.in), c.out) << c.in;
}

// Halves go towards positive infinity, not away from zero: 0.125 is 12.5 steps of 0.01 and gives
// 0.13, but -0.005 is -0.5 steps and gives 0, where std::round would give -0.01.
TEST(PlayerModel, RoundingHalvesGoUp) {
  const struct {
    double value, step, expected;
  } cases[] = {{0.125, 0.01, 0.13},   {0.124, 0.01, 0.12},    {-0.005, 0.01, 0.0},
               {-0.006, 0.01, -0.01}, {0.0005, 0.001, 0.001}, {12.345, 0.01, 12.35}};
  for (const auto& c : cases) {
    // Multiples of 0.01 have no exact binary form, so the result is compared with a tiny
    // tolerance.
    EXPECT_NEAR(roundHalfUp(c.value, c.step), c.expected, 1e-12) << c.value;
  }
}

// The values are chosen to show rounding in the row: time 12.345 becomes 12.35, energy keeps three
// decimals (0.457), build 0.125 becomes 0.13 and bass 0.875 becomes 0.88. The other cal members
// keep their defaults, so changing a default in MusicalFrame changes the expected row below.
analysis::MusicalFrame sampleFrame() {
  analysis::MusicalFrame f;
  f.timeSec = 12.345;
  f.energy = 0.4567;
  f.buildArc = 0.125;
  f.cal.energy = 0.333;
  f.cal.bass = 0.875;
  return f;
}

TEST(PlayerModel, TrainingRowsHaveTheirMembersInOrder) {
  // The text itself is compared because member order is part of the rule; parsing into
  // nlohmann::json would sort the keys and hide a change of order.
  EXPECT_EQ(trainingRow("director", std::string("verdant"), sampleFrame()),
            R"({"src":"director","world":"verdant","t":12.35,"energy":0.457,"build":0.13,)"
            R"("cal":{"energy":0.33,"panSpread":0.5,"onsetDensity":0.5,"tonality":0.5,)"
            R"("dynamics":0.0,"brightness":0.5,"bass":0.88,"width":0.5,"voices":0.0}})");
  // Without a world the member is left out altogether. A null member would still make contains()
  // true.
  const auto manual = nlohmann::json::parse(trainingRow("manual", std::nullopt, sampleFrame()));
  EXPECT_FALSE(manual.contains("world"));
  EXPECT_EQ(manual["src"], "manual");
}

// Rows carry t = 0 to 804, and the cap is 800, so the five oldest (0 to 4) fall off the front and
// the log runs from 5 to 804.
TEST(PlayerModel, TheTransitionLogKeepsTheNewest800Rows) {
  MemoryStore store;
  for (int i = 0; i < 805; ++i) {
    analysis::MusicalFrame f;
    f.timeSec = i;
    ASSERT_TRUE(appendTrainingRow(store, trainingRow("director", "w", f)));
  }
  const auto log = nlohmann::json::parse(*store.get(TRAIN_KEY));
  ASSERT_EQ(log.size(), TRAINING_LOG_MAX);
  EXPECT_EQ(log.front()["t"], 5.0);
  EXPECT_EQ(log.back()["t"], 804.0);
}

// Three ways an append can fail: text that does not parse, valid JSON that is not an array, and a
// store that is broken. Each is reported as false, not thrown, and the unparsable text is still
// there afterwards.
TEST(PlayerModel, AnUnusableLogIsLeftAloneWithoutHarm) {
  const std::string row = trainingRow("human", std::nullopt, sampleFrame());
  MemoryStore notJson;
  notJson.set(TRAIN_KEY, "{broken");
  EXPECT_FALSE(appendTrainingRow(notJson, row));
  EXPECT_EQ(*notJson.get(TRAIN_KEY), "{broken");
  MemoryStore notArray;
  notArray.set(TRAIN_KEY, R"({"a":1})");
  EXPECT_FALSE(appendTrainingRow(notArray, row));
  MemoryStore broken;
  broken.setBroken(true);
  EXPECT_FALSE(appendTrainingRow(broken, row));
}

TEST(PlayerModel, OneDirectorRowPerCrossFade) {
  visual::World a, b;
  a.id = "a";
  b.id = "b";
  // The incoming world per frame: none, a, a, none, a, b, b.
  const std::vector<std::optional<visual::World>> nexts = {
      std::nullopt, a, a, std::nullopt, a, b, b};
  // A row appears when an incoming world differs from the one in the frame before. Frame 2 repeats
  // a and gives nothing, frame 4 gives a again because frame 3 had none, and frame 5 gives b
  // although no empty frame separates it from a.
  const std::vector<std::optional<std::string>> rows = {
      std::nullopt, "a", std::nullopt, std::nullopt, "a", "b", std::nullopt};
  // One watch must see all the frames in order, the empty ones too, since it compares each with
  // what it remembers.
  TransitionWatch watch;
  for (size_t i = 0; i < nexts.size(); ++i) {
    visual::DirectorState s;
    s.nextWorld = nexts[i];
    EXPECT_EQ(watch.update(s), rows[i]) << "frame " << i;
  }
}

TEST(PlayerModel, WorldLabel) {
  visual::DirectorState s;
  s.world.name = "Verdant";
  EXPECT_EQ(worldLabel(s), "Verdant");
  s.nextWorld = visual::World{};
  s.nextWorld->name = "River Run";
  EXPECT_EQ(worldLabel(s), "Verdant → River Run");
  PlayerScreen screen("starfarer", 0);
  EXPECT_EQ(screen.label(), LABEL_NONE);
  // The result tells whether the text changed, so publishing the same label a second time returns
  // false.
  EXPECT_TRUE(screen.publishLabel("Verdant"));
  EXPECT_FALSE(screen.publishLabel("Verdant"));
}

// The limit is inclusive: with activity at 10000 the controls still show at 14000 and are gone at
// 14100. Hovering holds them however long the idle time, and so does having no source.
TEST(PlayerModel, ControlsHideFourSecondsAfterActivityOnlyWhileConnected) {
  const struct {
    const char* name;
    bool loaded;
    bool hover;
    double lastActivityMs;
    double nowMs;
    bool shown;
  } cases[] = {
      {"no source: always shown", false, false, 0, 60000, true},
      {"connected, 3.9 s idle", true, false, 10000, 13900, true},
      {"connected, exactly 4 s idle", true, false, 10000, 14000, true},
      {"connected, 4.1 s idle", true, false, 10000, 14100, false},
      {"connected, idle but hovered", true, true, 10000, 60000, true},
  };
  for (const auto& c : cases) {
    PlayerScreen screen("starfarer", 0);
    screen.setLoaded(c.loaded, c.lastActivityMs);
    if (c.hover) screen.setHover(true, c.lastActivityMs);
    screen.setDirected(true, c.lastActivityMs);  // a change: activity at lastActivityMs
    EXPECT_EQ(screen.controlsShown(c.nowMs), c.shown) << c.name;
  }
}

TEST(PlayerModel, WhatCountsAsActivity) {
  PlayerScreen screen("starfarer", 0);
  screen.setLoaded(true, 0);
  // Setting the same values again is no activity.
  screen.setSensitivity(0.55, 3000);
  screen.setSceneId("starfarer", 3000);
  screen.setDirected(false, 3000);
  // The load at 0 is more than 4 s back by now. Had one of the repeated settings at 3000 counted,
  // only 1.5 s would have passed and the controls would still show.
  EXPECT_FALSE(screen.controlsShown(4500));
  // A real change is; so is entering the corner, but not leaving it.
  screen.setSensitivity(0.6, 5000);
  EXPECT_TRUE(screen.controlsShown(8900));
  screen.setHover(true, 10000);
  screen.setHover(false, 10001);
  // Hover no longer holds the controls here, so the idle time decides: 3.9 s after the entry at
  // 10000 they show, 4.1 s after it they do not.
  EXPECT_TRUE(screen.controlsShown(13900));
  EXPECT_FALSE(screen.controlsShown(14100));
}

// Focus is decisive: a focused control keeps the key whatever the mode. Otherwise an undirected
// screen ignores it, and training turns a transition into a mark only. The mark's source follows
// training alone, so it reads "human" even where the key is ignored.
TEST(PlayerModel, SpaceBar) {
  const struct {
    bool directed, training, focused;
    SpaceAction action;
    const char* src;
  } cases[] = {
      {true, false, false, SpaceAction::Transition, "manual"},
      {true, true, false, SpaceAction::MarkOnly, "human"},
      {false, false, false, SpaceAction::Ignore, "manual"},
      {true, false, true, SpaceAction::Ignore, "manual"},
      {true, true, true, SpaceAction::Ignore, "human"},
  };
  for (const auto& c : cases) {
    PlayerScreen screen("starfarer", 0);
    screen.setDirected(c.directed, 0);
    if (c.training) screen.toggleTraining(0);
    EXPECT_EQ(screen.space(c.focused), c.action);
    EXPECT_STREQ(screen.markSource(), c.src);
  }
}

TEST(PlayerModel, ShortcutsToastAndToastsExpire) {
  PlayerScreen screen("starfarer", 0);
  EXPECT_TRUE(screen.instrumentDrive());
  screen.toggleInstrumentDrive(1000);
  EXPECT_FALSE(screen.instrumentDrive());
  // toast() returns null when nothing shows, so this stops the test before the next line reads
  // through the pointer.
  ASSERT_NE(screen.toast(1000), nullptr);
  EXPECT_EQ(screen.toast(1000)->text, TOAST_DRIVE_OFF);
  screen.toggleTraining(2000);  // replaces the toast and restarts its time
  // 2.1 s after the second toggle the toast is still up, and at 2.2 s it is gone. Counted from the
  // first toggle it would be 3.1 s old here, which shows the clock restarted.
  EXPECT_EQ(screen.toast(4100)->text, TOAST_TRAINING_ON);
  EXPECT_EQ(screen.toast(4200), nullptr);
  screen.toggleInstrumentDrive(5000);
  EXPECT_EQ(screen.toast(5000)->text, TOAST_DRIVE_ON);
  screen.toggleTraining(5000);
  EXPECT_EQ(screen.toast(5000)->text, TOAST_TRAINING_OFF);
}

// An empty text means the chip is hidden. Progress is cut, not rounded (42.7 shows 42%), and
// missing progress reads 0%. Live shows for 5 s with an exclusive end: arriving at 1000, it shows
// at 5999 and is gone at 6000. A failure does not time out this way and still shows at 60000.
TEST(PlayerModel, SeparationChip) {
  using analysis::SeparationStatus;
  const struct {
    const char* name;
    SeparationStatus status;
    double atMs;  // the status arrives at 1000 ms
    std::optional<std::string> text;
    bool failed;
  } cases[] = {
      {"idle is hidden", {"idle", std::nullopt, std::nullopt}, 1000, std::nullopt, false},
      {"working without progress",
       {"working", std::nullopt, std::nullopt},
       1000,
       "🎛 separating instruments… 0% ",
       false},
      {"working with phase",
       {"working", 42.7, "drums"},
       1000,
       "🎛 separating instruments… 42% drums",
       false},
      {"live for five seconds",
       {"live", std::nullopt, "cached"},
       5999,
       "🎼 instruments live",
       false},
      {"live then idle", {"live", std::nullopt, "cached"}, 6000, std::nullopt, false},
      {"failed with reason",
       {"failed", std::nullopt, "out of memory"},
       60000,
       "⚠ separation failed —\nout of memory",
       true},
      {"failed without reason",
       {"failed", std::nullopt, std::nullopt},
       1000,
       "⚠ separation failed —\nsee console",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeparationChip chip;
    chip.update(c.status, 1000);
    const auto shown = chip.shown(c.atMs);
    ASSERT_EQ(shown.has_value(), c.text.has_value());
    if (!shown) continue;
    EXPECT_EQ(shown->text, *c.text);
    EXPECT_EQ(shown->failed, c.failed);
  }
  // Progress while live keeps the live chip's clock from restarting; a new run shows again.
  SeparationChip chip;
  chip.update({"live", std::nullopt, std::nullopt}, 0);
  chip.update({"live", std::nullopt, "again"}, 4000);
  // Counted from the first live status at 0, the 5 s are over. Had the update at 4000 restarted
  // them, the chip would show until 9000.
  EXPECT_FALSE(chip.shown(5000).has_value());
  chip.update({"working", 10.0, std::nullopt}, 6000);
  chip.update({"live", std::nullopt, std::nullopt}, 7000);
  // The working status in between ended the earlier live spell, so the clock starts afresh at 7000
  // and only 4 s have gone.
  EXPECT_TRUE(chip.shown(11000).has_value());
}

TEST(PlayerModel, SourcePickerGroupsAndPlaceholder) {
  using K = runtime::NativeSource::Kind;
  // The two apps are listed apart and out of name order, so the groups must gather them across
  // other kinds without sorting by name.
  const std::vector<runtime::NativeSource> sources = {{"system", "System Audio", true, K::System},
                                                      {"pid:42", "Player", false, K::App},
                                                      {"cap:mic", "Mic", false, K::Device},
                                                      {"pid:7", "Browser", false, K::App}};
  const SourceGroups g = groupSources(sources);
  ASSERT_EQ(g.system.size(), 1u);
  ASSERT_EQ(g.devices.size(), 1u);
  ASSERT_EQ(g.apps.size(), 2u);
  EXPECT_EQ(g.apps[0].id, "pid:42");  // listing order kept
  // An id found in a group is selected and needs no placeholder. Otherwise nothing is selected and
  // the label stands in, or the prompt to connect when the label is empty too.
  const struct {
    const char* name;
    std::string currentId, label;
    std::optional<std::string> selected;
    std::string placeholder;
  } cases[] = {
      {"a listed source", "pid:7", "Browser", "pid:7", ""},
      {"a file plays", "", "song.flac", std::nullopt, "song.flac"},
      {"nothing connected", "", "", std::nullopt, "connect audio source"},
      {"an app that went away", "pid:99", "Gone", std::nullopt, "Gone"},
  };
  for (const auto& c : cases) {
    const PickerValue v = pickerValue(g, c.currentId, c.label);
    EXPECT_EQ(v.selectedId, c.selected) << c.name;
    EXPECT_EQ(v.placeholder, c.placeholder) << c.name;
  }
}

TEST(PlayerModel, DropOneFileOrAStemSet) {
  EXPECT_EQ(dropAction(0), DropAction::Nothing);
  EXPECT_EQ(dropAction(1), DropAction::PlayFile);
  EXPECT_EQ(dropAction(4), DropAction::LoadStems);
}

// The governor is on unless a readable store holds "0"; an unset key leaves it on.
TEST(PlayerModel, AdaptiveResolutionSetting) {
  const struct {
    std::optional<std::string> value;
    bool broken, on;
  } cases[] = {{std::nullopt, false, true},
               {"0", false, false},
               {"1", false, true},
               {"0", true, true}};  // an unreadable store keeps the governor
  for (const auto& c : cases) {
    MemoryStore store;
    if (c.value) store.set(ADAPT_KEY, *c.value);
    // Broken only after the value is written, so in the last case a "0" is stored and it is the
    // failed read that decides.
    store.setBroken(c.broken);
    EXPECT_EQ(adaptiveResolution(store), c.on);
  }
}

TEST(PlayerModel, TrainingRowsSurviveARestart) {
  // The process id keeps test runs that share the temporary directory apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velqa-train-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "settings.sqlite").string();
  {
    // The inner scope closes the first store before the second opens the same path, so the row
    // read back has to come from the file.
    platform::SettingsStore store(path);
    ASSERT_TRUE(appendTrainingRow(store, trainingRow("director", "verdant", sampleFrame())));
  }
  platform::SettingsStore again(path);
  // A missing key becomes an empty array, which then fails on the size instead of reading an empty
  // optional.
  const auto log = nlohmann::json::parse(again.get(TRAIN_KEY).value_or("[]"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["world"], "verdant");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velqa::ui
