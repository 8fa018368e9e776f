// The regression corpus of a fuzz target: every file of a folder (dot files aside), in name
// order, with its bytes. The file names say what each case should come to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace velqa::test {

inline std::vector<std::pair<std::string, std::vector<uint8_t>>> readCorpus(
    const std::string& dir) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(name, std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                                std::istreambuf_iterator<char>()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velqa::test
