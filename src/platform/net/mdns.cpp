// The responder's sections: sockets and interfaces; the records of a service; answering
// queries; probing, announcing and goodbyes; browsing (queries, cache, events); the thread.
#include "platform/net/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net/mdns_packet.h"
#include "platform/net/socket.h"

namespace velqa::platform::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t MDNS_PORT = 5353;
constexpr const char* MDNS_GROUP = "224.0.0.251";
constexpr const char* SERVICES_NAME = "_services._dns-sd._udp.local.";
constexpr uint32_t HOST_TTL = 120;      // SRV and address records
constexpr uint32_t SERVICE_TTL = 4500;  // PTR and TXT records
constexpr milliseconds PROBE_INTERVAL{250};
constexpr int PROBES = 3;
constexpr int ANNOUNCEMENTS = 2;
constexpr milliseconds ANNOUNCE_INTERVAL{1000};
constexpr milliseconds FIRST_BROWSE_INTERVAL{1000};
constexpr milliseconds LONGEST_BROWSE_INTERVAL{60000};
constexpr milliseconds RESOLVE_RETRY{1000};
constexpr milliseconds INTERFACE_REFRESH{30000};
// Both caps bound what traffic on the link can make us store; at the cap new names are dropped
// while known ones are still updated.
constexpr size_t MAX_CACHED_HOSTS = 256;
constexpr size_t MAX_INSTANCES = 256;
// The last name tried ends in "(51)", since the first rename already gives "(2)".
constexpr int MAX_RENAMES = 50;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Dotted names are kept with a final dot.
std::string rooted(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// A service we offer, moved by runServices() from Probing (is the name free?) through Announcing
// to Live. A conflict found while probing starts the probes again under a new name.
struct Registered {
  MdnsService svc;           // as registered (instance possibly renamed after a conflict)
  // Kept unchanged through renames, because unregisterService() finds the service by it.
  std::string baseInstance;  // the name asked for
  int renames = 0;
  enum class Phase { Probing, Announcing, Live } phase = Phase::Probing;
  // Probes sent while Probing, announcements sent while Announcing; set back to 0 between the two
  // and after a rename.
  int step = 0;
  Clock::time_point nextAt{};
  std::array<uint8_t, 4> addr{};

  std::string fullName() const { return joinName(svc.instance, svc.type); }
};

// One service found by a browse. A PTR record creates it and keeps it alive; SRV and TXT records
// fill in the rest, possibly in later packets.
struct Instance {
  std::string fullName;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> txt;
  bool haveSrv = false;
  Clock::time_point ptrExpiry{};
  Clock::time_point lastAsk{};
  // The last Resolved event passed on. It keeps unchanged data from being reported twice, and a
  // Removed event is sent only when it is set.
  std::optional<MdnsBrowseEvent> reported;
};

struct Browse {
  std::string type;
  std::function<void(const MdnsBrowseEvent&)> onEvent;
  Clock::time_point nextQuery{};
  milliseconds interval = FIRST_BROWSE_INTERVAL;
  std::map<std::string, Instance> instances;  // by lower-cased full name
};

// Addresses known for one host name, with a single expiry for all of them.
struct HostAddresses {
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  Clock::time_point expiry{};
};

bool sameEvent(const MdnsBrowseEvent& a, const MdnsBrowseEvent& b) {
  return a.host == b.host && a.port == b.port && a.addresses == b.addresses && a.txt == b.txt;
}

}  // namespace

// State shared by the worker thread, which runs run(), and the threads calling the public methods.
// Those methods change the lists under `mu` and wake the worker; of them only unregisterService()
// sends packets itself, its goodbyes.
struct MdnsResponder::Impl {
  int fd = -1;
  int wakeFd = -1;
  std::thread thread;
  std::mutex mu;  // everything below
  // Held while sending. It keeps the choice of outgoing interface and the sendto() that relies on
  // it together, as two threads may send at once.
  std::mutex sendMu;
  bool stopping = false;
  std::vector<Registered> services;
  std::map<std::string, Browse> browses;  // by lower-cased type
  // By lower-cased host name, shared by all browses.
  std::map<std::string, HostAddresses> hosts;
  std::vector<in_addr> interfaces;
  std::vector<std::pair<uint32_t, uint32_t>> subnets;  // (address, netmask), host byte order
  Clock::time_point interfacesAt{};

  // The worker uses both descriptors, so it must have been joined by now; shutdown() sees to that.
  ~Impl() {
    if (fd >= 0) close(fd);
    if (wakeFd >= 0) close(wakeFd);
  }

  // ---- sockets and interfaces ----------------------------------------------------------------

  void refreshInterfaces() {
    // Takes no lock itself: create() calls it before the worker exists, and run() calls it with
    // `mu` held. The new lists replace the old ones whole, so an interface that went down drops
    // out.
    std::vector<in_addr> found;
    std::vector<std::pair<uint32_t, uint32_t>> nets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
            (i->ifa_flags & IFF_LOOPBACK))
          continue;
        const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        ip_mreqn req{};
        inet_pton(AF_INET, MDNS_GROUP, &req.imr_multiaddr);
        req.imr_address = a;
        req.imr_ifindex = static_cast<int>(if_nametoindex(i->ifa_name));
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req,
                   sizeof req);  // a repeat join fails harmlessly
        found.push_back(a);
        // Without a netmask only the interface's own address counts as on the link.
        const uint32_t mask =
            i->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)
                           : 0xFFFFFFFFu;
        nets.emplace_back(ntohl(a.s_addr), mask);
      }
      freeifaddrs(list);
    }
    interfaces = found;
    subnets = nets;
    interfacesAt = Clock::now();
  }

  // Only packets from the links we are on count: nobody further away may make us answer
  // (or fill our caches).
  bool onLink(const sockaddr_in& from) {
    const uint32_t src = ntohl(from.sin_addr.s_addr);
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [addr, mask] : subnets) {
      // Sender and interface must agree in the bits of the mask: with a 24-bit mask the first
      // three bytes have to match, the last may differ.
      if ((src & mask) == (addr & mask)) return true;
    }
    return false;
  }

  // Adds one to the eventfd, which ends the worker's poll() at once, so new work need not wait for
  // the time-out.
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  void sendMulticast(const DnsMessage& m) {
    const auto bytes = buildDnsMessage(m);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP, &to.sin_addr);
    std::vector<in_addr> ifs;
    {
      // The list is copied so that `mu` is not held while sending. The lock is not recursive, so
      // callers must not hold `mu` here.
      std::lock_guard<std::mutex> lock(mu);
      ifs = interfaces;
    }
    std::lock_guard<std::mutex> lock(sendMu);
    for (const in_addr& a : ifs) {
      // The outgoing interface is a setting of the socket, not of the packet, so it is chosen
      // again before each send.
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
      sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    }
  }

  void sendUnicast(const DnsMessage& m, const sockaddr_in& to) {
    const auto bytes = buildDnsMessage(m);
    std::lock_guard<std::mutex> lock(sendMu);
    sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }

  // ---- the records of a service ----------------------------------------------------------------

  static DnsRecord ptrRecord(const Registered& r, uint32_t ttl) {
    // No cache-flush bit here: many instances share the type's name, and one must not push the
    // others out of a peer's cache. The SRV, TXT and A records carry the bit.
    DnsRecord rec;
    rec.name = r.svc.type;
    rec.type = dns::TYPE_PTR;
    rec.ttl = ttl;
    rec.target = r.fullName();
    return rec;
  }
  static DnsRecord srvRecord(const Registered& r, uint32_t ttl) {
    DnsRecord rec;
    rec.name = r.fullName();
    rec.type = dns::TYPE_SRV;
    rec.cacheFlush = true;
    rec.ttl = ttl;
    rec.port = r.svc.port;
    rec.target = r.svc.host;
    return rec;
  }
  static DnsRecord txtRecord(const Registered& r, uint32_t ttl) {
    DnsRecord rec;
    rec.name = r.fullName();
    rec.type = dns::TYPE_TXT;
    rec.cacheFlush = true;
    rec.ttl = ttl;
    rec.txt = r.svc.txt;
    return rec;
  }
  static DnsRecord aRecord(const Registered& r, uint32_t ttl) {
    DnsRecord rec;
    rec.name = r.svc.host;
    rec.type = dns::TYPE_A;
    rec.cacheFlush = true;
    rec.ttl = ttl;
    rec.a = r.addr;
    return rec;
  }
  // Lists our service type under the name that peers query to learn which types exist.
  static DnsRecord enumRecord(const Registered& r, uint32_t ttl) {
    DnsRecord rec;
    rec.name = SERVICES_NAME;
    rec.type = dns::TYPE_PTR;
    rec.ttl = ttl;
    rec.target = r.svc.type;
    return rec;
  }

  // All records of a service in one response. A goodbye is the same message with TTL 0, which
  // tells peers to forget the records.
  static DnsMessage announcement(const Registered& r, bool goodbye) {
    DnsMessage m;
    m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
    m.answers = {ptrRecord(r, goodbye ? 0 : SERVICE_TTL), srvRecord(r, goodbye ? 0 : HOST_TTL),
                 txtRecord(r, goodbye ? 0 : SERVICE_TTL), aRecord(r, goodbye ? 0 : HOST_TTL)};
    // Left out of a goodbye, since other instances may still offer the type.
    if (!goodbye) m.answers.push_back(enumRecord(r, SERVICE_TTL));
    return m;
  }

  // ---- answering queries
  // -------------------------------------------------------------------------

  static bool knownAnswer(const DnsMessage& q, const DnsRecord& r) {
    // An asker lists the answers it already holds, and we stay silent if its copy has at least
    // half of our TTL left. For a PTR record of 4500 s, 2250 s or more suppresses the answer and
    // 2249 s does not.
    for (const auto& k : q.answers) {
      if (k.type == r.type && sameName(k.name, r.name) && sameName(k.target, r.target) &&
          k.ttl >= r.ttl / 2)
        return true;
    }
    return false;
  }

  // Gathers the answers to all questions in one reply, built under `mu` and sent after it is
  // released. Nothing is sent when no question concerns us.
  void answer(const DnsMessage& q, const sockaddr_in& from) {
    DnsMessage reply;
    reply.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
    // Full mDNS peers send from port 5353; any other source port marks a simple resolver, which
    // could not hear a multicast reply on its own port.
    const bool legacy = ntohs(from.sin_port) != MDNS_PORT;
    // Adds a record unless the section already has it, as several questions can ask for the same
    // one.
    auto add = [](std::vector<DnsRecord>& sec, const DnsRecord& r) {
      for (const auto& e : sec) {
        if (e.type == r.type && sameName(e.name, r.name) && sameName(e.target, r.target)) return;
      }
      sec.push_back(r);
    };
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& r : services) {
        // The name is not ours until probing is over, so it must not be answered for yet.
        if (r.phase == Registered::Phase::Probing) continue;
        const std::string full = r.fullName();
        for (const auto& question : q.questions) {
          const bool any = question.type == dns::TYPE_ANY;
          if (sameName(question.name, r.svc.type) && (any || question.type == dns::TYPE_PTR)) {
            const DnsRecord ptr = ptrRecord(r, SERVICE_TTL);
            if (!knownAnswer(q, ptr)) {
              add(reply.answers, ptr);
              // SRV, TXT and address go along unasked, so the browsing side can resolve the
              // instance without another query.
              add(reply.additionals, srvRecord(r, HOST_TTL));
              add(reply.additionals, txtRecord(r, SERVICE_TTL));
              add(reply.additionals, aRecord(r, HOST_TTL));
            }
          }
          if (sameName(question.name, SERVICES_NAME) && (any || question.type == dns::TYPE_PTR)) {
            const DnsRecord e = enumRecord(r, SERVICE_TTL);
            if (!knownAnswer(q, e)) add(reply.answers, e);
          }
          if (sameName(question.name, full)) {
            if (any || question.type == dns::TYPE_SRV) {
              add(reply.answers, srvRecord(r, HOST_TTL));
              add(reply.additionals, aRecord(r, HOST_TTL));
            }
            if (any || question.type == dns::TYPE_TXT)
              add(reply.answers, txtRecord(r, SERVICE_TTL));
          }
          if (sameName(question.name, r.svc.host) && (any || question.type == dns::TYPE_A)) {
            add(reply.answers, aRecord(r, HOST_TTL));
          }
        }
      }
    }
    if (reply.answers.empty()) return;
    if (legacy) {
      // A simple resolver asking from another port gets a classic unicast answer.
      reply.id = q.id;
      reply.questions = q.questions;
      for (auto* sec : {&reply.answers, &reply.additionals}) {
        for (auto& r : *sec) {
          // Such a resolver does not know the cache-flush bit and will not hear our later updates,
          // so the bit is cleared and the TTL cut to 10 s at most.
          r.cacheFlush = false;
          r.ttl = std::min<uint32_t>(r.ttl, 10);
        }
      }
      sendUnicast(reply, from);
    } else {
      sendMulticast(reply);
    }
  }

  // ---- probing, announcing and goodbyes
  // ----------------------------------------------------------

  // A response that claims our instance name with other data while we probe: take the next
  // name ("VELQA Cast (2)", ...) and probe again.
  void checkConflicts(const DnsMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& r : services) {
      if (r.phase != Registered::Phase::Probing) continue;
      const std::string full = r.fullName();
      bool conflict = false;
      for (const auto* sec : {&m.answers, &m.additionals}) {
        for (const auto& rec : *sec) {
          // A record with TTL 0 gives the name up, so it is no rival claim.
          if (rec.ttl == 0 || !sameName(rec.name, full)) continue;
          // Only an SRV record with another port or host conflicts. The same data under our name,
          // such as our own packet looped back, does not.
          if (rec.type == dns::TYPE_SRV &&
              (rec.port != r.svc.port || !sameName(rec.target, r.svc.host)))
            conflict = true;
        }
      }
      if (conflict && r.renames < MAX_RENAMES) {
        ++r.renames;
        // The suffix is always added to the name first asked for, so it never piles up: "Name
        // (2)", then "Name (3)", not "Name (2) (2)".
        r.svc.instance = r.baseInstance + " (" + std::to_string(r.renames + 1) + ")";
        r.step = 0;
        r.nextAt = Clock::now();
      }
    }
  }

  // Takes each service that is due one step further. A service registered at 0 ms probes at about
  // 0, 250 and 500 ms, announces at 750 and 1750 ms and is then Live, unless a conflict restarts
  // it.
  void runServices(Clock::time_point now) {
    std::vector<DnsMessage> out;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& r : services) {
        if (r.phase == Registered::Phase::Live || now < r.nextAt) continue;
        if (r.phase == Registered::Phase::Probing) {
          if (r.step < PROBES) {
            DnsMessage probe;
            DnsQuestion q;
            q.name = r.fullName();
            q.type = dns::TYPE_ANY;
            q.unicastResponse = r.step == 0;
            probe.questions.push_back(q);
            // The records we mean to use go in the authority section, so others see what we are
            // claiming.
            probe.authorities = {srvRecord(r, HOST_TTL), txtRecord(r, SERVICE_TTL)};
            out.push_back(probe);
            ++r.step;
            r.nextAt = now + PROBE_INTERVAL;
            continue;
          }
          // No conflict renamed the service after the last probe's wait, so the name is ours. The
          // code runs on and sends the first announcement in the same pass.
          r.phase = Registered::Phase::Announcing;
          r.step = 0;
        }
        out.push_back(announcement(r, false));
        if (++r.step >= ANNOUNCEMENTS) r.phase = Registered::Phase::Live;
        r.nextAt = now + ANNOUNCE_INTERVAL;
      }
    }
    // Sent only after the block has released `mu`, which sendMulticast() takes itself.
    for (const auto& m : out) sendMulticast(m);
  }

  // ---- browsing
  // ------------------------------------------------------------------------------------

  void noteAddresses(const DnsMessage& m, Clock::time_point now) {
    // Needs `mu` held. Addresses are kept for any host named in the packet, because they may
    // arrive before the SRV record that makes the host matter.
    for (const auto* sec : {&m.answers, &m.additionals}) {
      for (const auto& rec : *sec) {
        if (rec.type != dns::TYPE_A && rec.type != dns::TYPE_AAAA) continue;
        const std::string key = lower(rec.name);
        if (!hosts.count(key) && hosts.size() >= MAX_CACHED_HOSTS) continue;
        HostAddresses& h = hosts[key];
        if (rec.cacheFlush) {
          // A cache-flush record replaces what was known of its kind (RFC 6762, 10.2).
          if (rec.type == dns::TYPE_A)
            h.v4.clear();
          else
            h.v6.clear();
        }
        if (rec.ttl == 0) continue;
        if (rec.type == dns::TYPE_A) {
          if (std::find(h.v4.begin(), h.v4.end(), rec.a) == h.v4.end()) h.v4.push_back(rec.a);
        } else if (std::find(h.v6.begin(), h.v6.end(), rec.aaaa) == h.v6.end()) {
          h.v6.push_back(rec.aaaa);
        }
        // The expiry only moves later: with 100 s left, a record of 120 s raises it to 120 s and
        // one of 60 s changes nothing.
        h.expiry = std::max(h.expiry, now + std::chrono::seconds(rec.ttl));
      }
    }
  }

  // IPv4 first, then IPv6, as text; empty for an unknown host. Needs `mu` held.
  std::vector<std::string> addressesOf(const std::string& host) {
    std::vector<std::string> out;
    const auto it = hosts.find(lower(host));
    if (it == hosts.end()) return out;
    char text[INET6_ADDRSTRLEN];
    for (const auto& a : it->second.v4) {
      if (inet_ntop(AF_INET, a.data(), text, sizeof text)) out.emplace_back(text);
    }
    for (const auto& a : it->second.v6) {
      if (inet_ntop(AF_INET6, a.data(), text, sizeof text)) out.emplace_back(text);
    }
    return out;
  }

  using Pending =
      std::vector<std::pair<std::function<void(const MdnsBrowseEvent&)>, MdnsBrowseEvent>>;

  static MdnsBrowseEvent removedEvent(const Instance& inst, const std::string& type) {
    // Carries only the names; the other fields are not filled in for a removal.
    MdnsBrowseEvent ev;
    ev.kind = MdnsBrowseEvent::Kind::Removed;
    ev.fullName = inst.fullName;
    ev.instance = firstLabel(inst.fullName);
    (void)type;
    return ev;
  }

  // Updates the caches from one response and collects the events it causes. They are queued in
  // `events` instead of being delivered here, because `mu` is held.
  void noteBrowseRecords(const DnsMessage& m, Clock::time_point now, Pending& events) {
    std::lock_guard<std::mutex> lock(mu);
    // Nothing is cached while nobody browses.
    if (browses.empty()) return;
    noteAddresses(m, now);
    for (auto& [key, b] : browses) {
      for (const auto* sec : {&m.answers, &m.additionals}) {
        for (const auto& rec : *sec) {
          // PTR records get a pass of their own before SRV and TXT. A packet may list its records
          // in any order, and the second pass skips instances that do not exist yet.
          if (rec.type == dns::TYPE_PTR && sameName(rec.name, b.type)) {
            const std::string ik = lower(rec.target);
            auto it = b.instances.find(ik);
            if (rec.ttl == 0) {
              if (it != b.instances.end()) {
                // A goodbye for an instance never reported goes unmentioned, so each Removed event
                // follows a Resolved one.
                if (it->second.reported)
                  events.emplace_back(b.onEvent, removedEvent(it->second, b.type));
                b.instances.erase(it);
              }
              continue;
            }
            if (it == b.instances.end()) {
              if (b.instances.size() >= MAX_INSTANCES) continue;
              it = b.instances.emplace(ik, Instance{}).first;
              it->second.fullName = rec.target;
            }
            it->second.ptrExpiry = now + std::chrono::seconds(rec.ttl);
          }
        }
      }
      for (const auto* sec : {&m.answers, &m.additionals}) {
        for (const auto& rec : *sec) {
          if (rec.type != dns::TYPE_SRV && rec.type != dns::TYPE_TXT) continue;
          auto it = b.instances.find(lower(rec.name));
          // Records of unknown instances are skipped. TTL 0 is ignored here too: only the PTR
          // record decides whether an instance is gone.
          if (it == b.instances.end() || rec.ttl == 0) continue;
          if (rec.type == dns::TYPE_SRV) {
            it->second.host = rec.target;
            it->second.port = rec.port;
            it->second.haveSrv = true;
          } else {
            it->second.txt = rec.txt;
            // An empty TXT record is one empty string: no properties.
            if (it->second.txt.size() == 1 && it->second.txt[0].empty()) it->second.txt.clear();
          }
        }
      }
      reportResolved(b, events);
    }
  }

  // Looks at every instance of the browse, not just those named in the packet, since a new address
  // can complete one whose SRV record came earlier. Needs `mu` held.
  void reportResolved(Browse& b, Pending& events) {
    for (auto& [ik, inst] : b.instances) {
      if (!inst.haveSrv) continue;
      MdnsBrowseEvent ev;
      ev.kind = MdnsBrowseEvent::Kind::Resolved;
      ev.fullName = inst.fullName;
      ev.instance = firstLabel(inst.fullName);
      ev.host = inst.host;
      ev.port = inst.port;
      ev.addresses = addressesOf(inst.host);
      ev.txt = inst.txt;
      // An instance without any known address is held back, as nobody could connect to it. A
      // missing TXT record does not hold it back; when one with properties arrives, the event is
      // sent again.
      if (ev.addresses.empty()) continue;
      if (inst.reported && sameEvent(*inst.reported, ev)) continue;
      inst.reported = ev;
      events.emplace_back(b.onEvent, ev);
    }
  }

  // Timed work of browsing: drops what has expired, asks for missing records and repeats the PTR
  // query. Each browse puts its questions of one pass into a single packet.
  void runBrowses(Clock::time_point now, Pending& events) {
    std::vector<DnsMessage> out;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Old hosts go first, so an instance that just lost its addresses is seen as incomplete
      // further down and asked about in this same pass.
      for (auto it = hosts.begin(); it != hosts.end();) {
        it = it->second.expiry < now ? hosts.erase(it) : std::next(it);
      }
      for (auto& [key, b] : browses) {
        DnsMessage q;
        for (auto it = b.instances.begin(); it != b.instances.end();) {
          Instance& inst = it->second;
          if (inst.ptrExpiry < now) {
            if (inst.reported) events.emplace_back(b.onEvent, removedEvent(inst, b.type));
            it = b.instances.erase(it);
            continue;
          }
          // Ask for what is still missing of an instance, at most once a second.
          const bool needAddress = inst.haveSrv && addressesOf(inst.host).empty();
          if ((!inst.haveSrv || needAddress) && now - inst.lastAsk >= RESOLVE_RETRY) {
            inst.lastAsk = now;
            // Without the SRV record the host name is unknown, so its address can only be asked
            // for in a later round.
            if (!inst.haveSrv) {
              q.questions.push_back({inst.fullName, dns::TYPE_SRV, dns::CLASS_IN, false});
              q.questions.push_back({inst.fullName, dns::TYPE_TXT, dns::CLASS_IN, false});
            } else {
              q.questions.push_back({inst.host, dns::TYPE_A, dns::CLASS_IN, false});
            }
          }
          ++it;
        }
        if (now >= b.nextQuery) {
          q.questions.push_back({b.type, dns::TYPE_PTR, dns::CLASS_IN, false});
          // Known answers: instances whose records are still fresh need no repeat.
          for (const auto& [ik, inst] : b.instances) {
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(inst.ptrExpiry - now).count();
            if (left <= 0) continue;
            DnsRecord k;
            k.name = b.type;
            k.type = dns::TYPE_PTR;
            // The time left is sent, not the original TTL, so the answering side can tell when our
            // copy grows old. Against a TTL of 4500 s, 4000 s left saves the answer, while 2000 s
            // left brings a fresh record that extends `ptrExpiry`.
            k.ttl = static_cast<uint32_t>(left);
            k.target = inst.fullName;
            q.answers.push_back(k);
          }
          b.nextQuery = now + b.interval;
          // The wait doubles up to a minute, giving queries at about 0, 1, 3, 7, 15, 31, 63 and
          // 123 s.
          b.interval = std::min(b.interval * 2, LONGEST_BROWSE_INTERVAL);
        }
        if (!q.questions.empty()) out.push_back(std::move(q));
      }
    }
    for (const auto& m : out) sendMulticast(m);
  }

  // ---- the thread
  // ------------------------------------------------------------------------------------

  Clock::time_point nextDue() {
    std::lock_guard<std::mutex> lock(mu);
    // Never more than 250 ms ahead. Expiry, repeated questions and the interface refresh are not
    // looked at here and rely on this regular wake-up.
    auto due = Clock::now() + milliseconds(250);
    for (const auto& r : services) {
      if (r.phase != Registered::Phase::Live) due = std::min(due, r.nextAt);
    }
    for (const auto& [k, b] : browses) due = std::min(due, b.nextQuery);
    return due;
  }

  void receive(Pending& events) {
    uint8_t buf[dns::MAX_PACKET];
    for (int i = 0; i < 64; ++i) {  // bounded: other work must not starve
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      if (!onLink(from)) continue;
      const auto msg = parseDnsMessage(buf, static_cast<size_t>(n), nullptr);
      if (!msg) continue;  // malformed packets are ignored
      if (msg->isResponse()) {
        // Conflicts are looked for in every response, even when nothing is being browsed.
        checkConflicts(*msg);
        noteBrowseRecords(*msg, Clock::now(), events);
      } else {
        answer(*msg, from);
      }
    }
  }

  // The worker's loop: wait for a packet, a wake-up or the next due time, read packets, do the
  // timed work, then deliver events.
  void run() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
      }
      const auto due = nextDue();
      const auto wait = std::chrono::duration_cast<milliseconds>(due - Clock::now()).count();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // A due time already past gives a negative wait, which is raised to 0; a negative time-out
      // would make poll() wait for ever.
      poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, 250)));
      if (fds[1].revents) {
        // Reading sets the counter back to 0; otherwise each later poll() would return at once.
        uint64_t v = 0;
        [[maybe_unused]] ssize_t n = read(wakeFd, &v, sizeof v);
      }
      Pending events;
      if (fds[0].revents) receive(events);
      const auto now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (now - interfacesAt >= INTERFACE_REFRESH) refreshInterfaces();
      }
      runServices(now);
      runBrowses(now, events);
      // Callbacks run last and without `mu`, so they may call browse() or stopBrowse(). They must
      // not call shutdown(), which joins this very thread.
      for (auto& [cb, ev] : events) {
        if (cb) cb(ev);
      }
    }
  }
};

std::unique_ptr<MdnsResponder> MdnsResponder::create(std::string* error) {
  // On the early returns below, the destructor of Impl closes whichever descriptors were opened.
  auto impl = std::make_unique<Impl>();
  impl->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->fd < 0 || impl->wakeFd < 0) {
    *error = systemError(errno);
    return nullptr;
  }
  const int one = 1;
  const unsigned char ttl = 255, loop = 1;
  // Lets other responders on this machine that set the same options share port 5353 with us.
  setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(impl->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(impl->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Lets programs on this machine hear our packets too; our own socket gets them back as well.
  setsockopt(impl->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(MDNS_PORT);
  if (bind(impl->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    *error = "cannot bind UDP port 5353: " + systemError(errno);
    return nullptr;
  }
  // Must come before the thread starts, as it fills the shared lists without a lock.
  impl->refreshInterfaces();
  // The thread keeps the plain pointer, which stays good when the unique_ptr is moved into the
  // responder.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsResponder::~MdnsResponder() {
  shutdown();
}

// Checks the service and queues it. True means accepted, not yet visible: the worker still has to
// probe, and may rename the instance.
bool MdnsResponder::registerService(const MdnsService& service, std::string* error) {
  Registered r;
  r.svc = service;
  // Lower case and a final dot give each type one spelling, so "_Demo._tcp.local" is stored as
  // "_demo._tcp.local.".
  r.svc.type = rooted(lower(service.type));
  r.svc.host = rooted(service.host);
  r.baseInstance = service.instance;
  // The instance name becomes a single DNS label, which can hold 63 bytes at most.
  if (service.instance.empty() || service.instance.size() > 63) {
    *error = "the instance name must have 1 to 63 bytes";
    return false;
  }
  if (!r.svc.type.starts_with("_") || r.svc.type.find("._tcp.") == std::string::npos) {
    if (r.svc.type.find("._udp.") == std::string::npos) {
      *error = "not a service type: " + service.type;
      return false;
    }
  }
  if (inet_pton(AF_INET, service.address.c_str(), r.addr.data()) != 1) {
    *error = "not an IPv4 address: " + service.address;
    return false;
  }
  if (service.port == 0) {
    *error = "the port must not be 0";
    return false;
  }
  // Due at once, so the first probe goes out as soon as the worker wakes.
  r.nextAt = Clock::now();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) {
      *error = "the responder has shut down";
      return false;
    }
    impl_->services.push_back(r);
  }
  impl_->wake();
  return true;
}

void MdnsResponder::unregisterService(const std::string& instance, const std::string& type) {
  std::vector<Registered> gone;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& list = impl_->services;
    for (auto it = list.begin(); it != list.end();) {
      // Compares the name first asked for, so callers need not know of a rename.
      if (it->baseInstance == instance && sameName(it->svc.type, rooted(type))) {
        // Only what was announced needs a goodbye.
        if (it->phase != Registered::Phase::Probing) gone.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent from copies on the caller's thread, after `mu` is released.
  for (const auto& r : gone) impl_->sendMulticast(Impl::announcement(r, true));
}

bool MdnsResponder::browse(const std::string& type,
                           std::function<void(const MdnsBrowseEvent&)> onEvent,
                           std::string* error) {
  const std::string t = rooted(lower(type));
  if (!t.starts_with("_")) {
    *error = "not a service type: " + type;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) {
      *error = "the responder has shut down";
      return false;
    }
    Browse b;
    b.type = t;
    b.onEvent = std::move(onEvent);
    b.nextQuery = Clock::now();
    // A second browse of the same type replaces the first, with a new callback, an empty instance
    // list and the short query interval again.
    impl_->browses[t] = std::move(b);
  }
  impl_->wake();
  return true;
}

void MdnsResponder::stopBrowse(const std::string& type) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Drops the instances without Removed events. Events already collected in the worker's current
  // pass are still delivered.
  impl_->browses.erase(rooted(lower(type)));
}

void MdnsResponder::shutdown() {
  // A second call, such as the destructor's after an explicit shutdown, finds nothing left to do.
  if (!impl_) return;
  std::vector<std::pair<std::string, std::string>> names;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Names are copied first, because unregisterService() locks `mu` itself and erases from this
    // list.
    for (const auto& r : impl_->services) names.emplace_back(r.baseInstance, r.svc.type);
  }
  for (const auto& [i, t] : names) unregisterService(i, t);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set only after the goodbyes are sent; from here on the worker leaves its loop at the next
    // check.
    impl_->stopping = true;
    impl_->browses.clear();
  }
  impl_->wake();
  // The join has to come before the reset, which frees the state and closes the sockets the worker
  // uses.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

}  // namespace velqa::platform::net
