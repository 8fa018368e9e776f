// A small bag of named numbers and flags that scene objects, geometries and textures carry, so
// world code and the framework can mark things ("velqaDetailApplied", "velqaFullCount") without
// subclassing.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace velqa::gfx {

class UserData {
 public:
  void set(const std::string& key, double value) { values_[key] = value; }
  void setFlag(const std::string& key, bool on = true) {
    if (on) {
      values_[key] = 1;
    } else {
      values_.erase(key);
    }
  }
  bool has(const std::string& key) const { return values_.count(key) > 0; }
  bool flag(const std::string& key) const {
    auto it = values_.find(key);
    return it != values_.end() && it->second != 0;
  }
  std::optional<double> get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  double getOr(const std::string& key, double fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace velqa::gfx
