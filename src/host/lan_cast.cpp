/*
 * Starts a capture session on the local network and announces it over mDNS. startLanCast settles
 * the token, starts the session, fills in the address details and leaves advertise running on a
 * detached thread. That thread shares two objects with the caller: the session's control, whose
 * run flag it polls, and the advertisementDone flag, which it sets on each of its return paths.
 */
#include "host/lan_cast.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/net/mdns.h"
#include "platform/net/socket.h"

namespace velqa::host {

namespace {

// Also bounds how long a stopped session stays announced before the withdrawal begins: about 400
// ms.
constexpr auto ADVERTISEMENT_POLL = std::chrono::milliseconds(400);

// Joins the newline first so that one fwrite carries the whole line and threads cannot interleave
// theirs.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Advertises the cast while its session's stop flag stays set, then withdraws it.
void advertise(std::string ip, uint16_t port, std::shared_ptr<SessionControl> control,
               std::shared_ptr<std::atomic<bool>> done) {
  std::string error;
  auto responder = platform::net::MdnsResponder::create(&error);
  if (!responder) {
    logLine("[audio] mdns daemon failed: " + error);
    done->store(true);
    return;
  }
  platform::net::MdnsService service;
  service.instance = CAST_INSTANCE;
  service.type = CAST_SERVICE_TYPE;
  service.host = castHostName(ip);
  service.address = ip;
  service.port = port;
  if (port == 0 || ip.empty()) {
    logLine("[audio] mdns service info failed: no address or port to advertise");
    done->store(true);
    return;
  }
  if (!responder->registerService(service, &error)) {
    logLine("[audio] mdns register failed: " + error);
    done->store(true);
    return;
  }
  while (control->run.load()) std::this_thread::sleep_for(ADVERTISEMENT_POLL);
  responder->unregisterService(service.instance, service.type);
  responder->shutdown();
  done->store(true);
}

}  // namespace

std::string drawPairingToken() {
  // A repeated call answers 1, so only a negative result is a failure.
  if (sodium_init() < 0) return "";
  char text[8];
  // Zero-padding keeps the length fixed: a draw of 42 becomes "000042".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
  return text;
}

std::string castHostName(const std::string& ip) {
  std::string host = "velqa-" + ip;
  for (char& c : host) {
    if (c == '.') c = '-';
  }
  return host + ".local.";
}

CastStart startLanCast(AudioState& state, const std::string& sourceId, bool secure, uint16_t port,
                       const std::optional<std::string>& token,
                       std::shared_ptr<AdmissionMemory> memory) {
  CastStart out;
  SessionParams params;
  params.admissionMemory = memory ? std::move(memory) : std::make_shared<AdmissionMemory>();
  out.admissionMemory = params.admissionMemory;
  params.sourceId = sourceId;
  params.bindAddress = "0.0.0.0";
  params.port = port;
  params.lan = true;
  // A given token wins whatever `secure` says; with neither, the token stays unset and info.token
  // ends up empty.
  if (token) {
    params.token = *token;
  } else if (secure) {
    params.token = drawPairingToken();
    if (params.token->size() != 6) {
      out.error = "cannot draw a pairing token";
      return out;
    }
  }
  const SessionStart session = startSession(state, params);
  if (!session.ok()) {
    out.error = session.error;
    return out;
  }
  out.control = session.control;
  out.info.port = session.port;
  out.info.ip = platform::net::lanAddress();
  out.info.token = params.token.value_or("");
  out.info.url = "ws://" + out.info.ip + ":" + std::to_string(out.info.port);
  out.advertisementDone = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copies and shared pointers, so it may outlive `out` and this call.
  std::thread(advertise, out.info.ip, out.info.port, out.control, out.advertisementDone).detach();
  return out;
}

}  // namespace velqa::host
