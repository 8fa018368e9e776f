// Writes the analysis test signals as 16-bit WAV files, each with a JSON file of its ground
// truth (beats, downbeats, tempo, key, expected sources).
//
// usage: siggen OUTDIR [NAME...]     (no names: the whole standard set)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "signal_gen.h"

namespace {

using velqa::tools::Generated;

// ordered_json keeps insertion order, so the order of the assignments here is the order of fields
// in the file. A signal without a tempo or key still gets those fields, set to null.
nlohmann::ordered_json truthJson(const Generated& g) {
  const auto& t = g.truth;
  nlohmann::ordered_json j;
  j["name"] = t.name;
  j["kind"] = t.kind;
  j["seconds"] = g.signal.seconds();
  j["bpm"] = t.bpm ? nlohmann::ordered_json(*t.bpm) : nlohmann::ordered_json(nullptr);
  j["beats"] = t.beats;
  j["downbeats"] = t.downbeats;
  if (t.key) {
    j["key"] = {{"tonic", velqa::tools::noteName(t.key->tonic)},
                {"mode", t.key->minor ? "minor" : "major"}};
  } else {
    j["key"] = nullptr;
  }
  j["sources"] = t.sources;
  // Starting from an explicit array makes a signal with no exclusions write [] instead of null.
  // Each range becomes a pair of numbers, such as [14.0, 18.0].
  nlohmann::ordered_json ex = nlohmann::ordered_json::array();
  for (const auto& [a, b] : t.excluded) ex.push_back({a, b});
  j["excluded"] = ex;
  j["note"] = t.note;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cerr << "usage: siggen OUTDIR [NAME...]\n";
    // Asking for help counts as success; a missing OUTDIR exits with 2, apart from the 1 used for
    // failures further down.
    return argc < 2 ? 2 : 0;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // A directory that already exists leaves ec clear, so repeated runs into the same place work.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "siggen: cannot create " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  // With only OUTDIR given, both pointers are equal and the set is empty, which the loop reads as
  // no filter.
  const std::set<std::string> only(argv + 2, argv + argc);
  int written = 0;
  for (const Generated& g : velqa::tools::standardSet()) {
    if (!only.empty() && !only.count(g.truth.name)) continue;
    const std::string wav = (dir / (g.truth.name + ".wav")).string();
    if (!velqa::tools::writeWav(wav, g.signal)) {
      std::cerr << "siggen: cannot write " << wav << "\n";
      return 1;
    }
    std::ofstream(dir / (g.truth.name + ".json")) << truthJson(g).dump(1) << "\n";
    std::cout << wav << "\n";
    ++written;
  }
  // One matching name is enough to avoid this exit.
  if (written == 0) {
    std::cerr << "siggen: no signal of that name\n";
    return 1;
  }
  return 0;
}
