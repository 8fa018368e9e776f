// Shared by the over-the-air tests: a registry in memory (address -> body) that signs its
// manifest with a key made for the test, and helpers to read package files.
#pragma once

#include <sodium.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ota/sync.h"
#include "platform/crypto/crypto.h"
#include "tests/support/site_in_memory.h"

namespace velqa::ota::otatest {

// Reads the file whole and in binary, so its bytes can be hashed or compared unchanged. A file
// that cannot be opened gives an empty string, not an error.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each registry makes its own key pair, so a signature from one does not verify with the key of
// another. Tests edit files directly to spoil or replay what publish wrote.
struct TestRegistry {
  static constexpr const char* ORIGIN = "https://registry.test";
  std::map<std::string, std::string> files;  // absolute address -> body
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  int fetches = 0;

  TestRegistry() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  std::string pubKeyHex() const { return platform::crypto::hexEncode(pk, sizeof pk); }
  std::string manifestUrl() const { return std::string(ORIGIN) + "/ota/manifest.json"; }

  std::string sign(const std::string& bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), sk);
    return platform::crypto::base64Encode(sig, sizeof sig) + "\n";
  }
  // Publishes a manifest (signed) from module entries: {name, version, bytes or "" for none}.
  struct Module {
    std::string name, version, bytes;
    bool withIntegrity = true;
    std::string integrityOverride;
    nlohmann::json requires_;
  };
  // Replaces the manifest and its signature, while packages from earlier calls stay in files.
  std::string publish(const std::vector<Module>& modules, long long serial = 0) {
    nlohmann::json m = {{"schema", 1}, {"serial", serial}, {"modules", nlohmann::json::array()}};
    for (const auto& mod : modules) {
      // Colons become dashes: world:a at 1.0.0 is served as /modules/world-a-1.0.0. The manifest
      // holds this path without a host, so the client has to resolve it.
      std::string path = "/modules/" + mod.name + "-" + mod.version;
      for (auto& c : path) {
        if (c == ':') c = '-';
      }
      nlohmann::json e = {{"name", mod.name}, {"version", mod.version}, {"url", path}};
      if (mod.withIntegrity) {
        e["integrity"] = mod.integrityOverride.empty() ? platform::crypto::sriSha256(mod.bytes)
                                                       : mod.integrityOverride;
      }
      if (!mod.requires_.is_null()) e["requires"] = mod.requires_;
      m["modules"].push_back(e);
      files[std::string(ORIGIN) + path] = mod.bytes;
    }
    // The string that is signed must be the one that is served; other spacing alone would break
    // the signature.
    const std::string text = m.dump(2);
    files[manifestUrl()] = text;
    files[manifestUrl() + ".sig"] = sign(text);
    return text;
  }
  Fetch fetch() {
    // Captures the registry by pointer: the function sees later changes to files, and the registry
    // must outlive it.
    return [this](const std::string& url, long) {
      return velqa::test::answerFrom(files, url, &fetches);
    };
  }
};

}  // namespace velqa::ota::otatest
