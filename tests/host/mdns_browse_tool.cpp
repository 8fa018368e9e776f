// Test tool: browses one DNS-SD service type with our mDNS browser for a while and prints
// one JSON line per event.
//
//   mdns_browse_tool TYPE SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/mdns.h"

namespace {

// A quote or backslash gets a backslash before it and other control-free text passes unchanged, so
// a"b comes out as "a\"b" with its outer quotes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Plain char may be signed: without the cast, the bytes of non-ASCII UTF-8 text would count as
    // negative and be dropped with the control characters.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes before each item but the first, so an empty list gives [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mdns_browse_tool TYPE SECONDS\n");
    return 2;
  }
  using velqa::platform::net::MdnsBrowseEvent;
  std::string error;
  auto responder = velqa::platform::net::MdnsResponder::create(&error);
  if (!responder) {
    std::fprintf(stderr, "mdns: %s\n", error.c_str());
    return 1;
  }
  std::mutex mu;
  const bool ok = responder->browse(
      argv[1],
      [&](const MdnsBrowseEvent& ev) {
        std::lock_guard<std::mutex> lock(mu);
        if (ev.kind == MdnsBrowseEvent::Kind::Removed) {
          std::printf("{\"event\":\"removed\",\"name\":%s}\n", quoted(ev.instance).c_str());
        } else {
          std::printf(
              "{\"event\":\"resolved\",\"name\":%s,\"host\":%s,\"port\":%u,\"addresses\":%s,"
              "\"txt\":%s}\n",
              quoted(ev.instance).c_str(), quoted(ev.host).c_str(), ev.port,
              list(ev.addresses).c_str(), list(ev.txt).c_str());
        }
        // Into a pipe stdout is block buffered; the flush lets a reading test see each event at
        // once.
        std::fflush(stdout);
      },
      &error);
  if (!ok) {
    std::fprintf(stderr, "mdns: %s\n", error.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  // The callback holds mu by reference, and mu is destroyed before responder, so browsing has to
  // end before main returns.
  responder->shutdown();
  return 0;
}
