// A small HTTPS client (libcurl): GET into memory, https only, the peer's certificate and host
// name always verified, redirects followed only to https, a size cap, an optional overall
// time-out and a stop flag checked while the transfer runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace velqa::platform::net {

struct HttpOptions {
  long timeoutMs = 0;                       // 0: no overall time-out
  long connectTimeoutMs = 4000;             // connecting never waits longer than this
  std::size_t maxBytes = 64u << 20;         // a larger body fails the request
  std::string caFile;                       // extra trust anchors (tests); empty: the system's
  const std::atomic<bool>* stop = nullptr;  // set it to abort the transfer
};

struct HttpResult {
  bool ok = false;  // a 2xx status with the whole body
  long status = 0;
  std::string body;
  std::string error;  // why it failed, when not ok
};

HttpResult httpGet(const std::string& url, const HttpOptions& options = {});

}  // namespace velqa::platform::net
