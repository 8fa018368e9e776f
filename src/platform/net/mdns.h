// Our multicast DNS responder and service browser (DNS-SD over mDNS, IPv4).
//
// One responder owns a UDP socket on port 5353 (shared with any system daemon: the port is
// opened with address and port reuse), joined to 224.0.0.251 on every multicast-capable
// interface, and one internal thread that answers queries, sends announcements and runs the
// browses. Registered services are announced, defended by probing for their instance name,
// and withdrawn with goodbye packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velqa::platform::net {

struct MdnsService {
  std::string instance;  // "VELQA Cast"
  std::string type;      // "_velqa-art._tcp.local."
  std::string host;      // "velqa-192-168-1-20.local."
  std::string address;   // dotted IPv4
  uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings; empty for none
};

struct MdnsBrowseEvent {
  enum class Kind { Resolved, Removed } kind = Kind::Resolved;
  std::string fullName;  // instance + "." + type
  std::string instance;  // the instance name alone
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> addresses;  // IPv4 first, then IPv6, as text
  std::vector<std::string> txt;
};

class MdnsResponder {
 public:
  // Opens the socket and starts the thread. Null with an error text on failure.
  static std::unique_ptr<MdnsResponder> create(std::string* error);
  ~MdnsResponder();  // withdraws every registered service and ends the thread
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Checks the record and starts probing and announcing it. False with an error text when
  // the record is not valid.
  bool registerService(const MdnsService& service, std::string* error);
  // Sends goodbyes for the service registered under this instance and type.
  void unregisterService(const std::string& instance, const std::string& type);

  // Browses a service type; `onEvent` runs on the responder's thread.
  bool browse(const std::string& type, std::function<void(const MdnsBrowseEvent&)> onEvent,
              std::string* error);
  void stopBrowse(const std::string& type);

  // Ends everything now (the destructor does the same).
  void shutdown();

  struct Impl;

 private:
  explicit MdnsResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqa::platform::net
