// DNS messages as multicast DNS and DNS-based service discovery use them: parsing of
// untrusted packets (bounded, compression-pointer safe) and building of our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velqa::platform::net {

namespace dns {
inline constexpr uint16_t TYPE_A = 1;
inline constexpr uint16_t TYPE_PTR = 12;
inline constexpr uint16_t TYPE_TXT = 16;
inline constexpr uint16_t TYPE_AAAA = 28;
inline constexpr uint16_t TYPE_SRV = 33;
inline constexpr uint16_t TYPE_NSEC = 47;
inline constexpr uint16_t TYPE_ANY = 255;
inline constexpr uint16_t CLASS_IN = 1;
inline constexpr uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr size_t MAX_PACKET = 9000;
}  // namespace dns

struct DnsQuestion {
  std::string name;  // dotted, with a final ".", labels as sent (compare with sameName)
  uint16_t type = 0;
  uint16_t cls = dns::CLASS_IN;
  bool unicastResponse = false;  // the top bit of the class
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = dns::CLASS_IN;
  bool cacheFlush = false;  // the top bit of the class
  uint32_t ttl = 0;
  // Decoded data, by type.
  std::string target;                           // PTR: the pointed-to name; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::array<uint8_t, 4> a{};                   // A
  std::array<uint8_t, 16> aaaa{};               // AAAA
  std::vector<std::string> txt;                 // TXT strings (an empty record is one empty string)
  std::vector<uint8_t> rdata;                   // other types: the raw data
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool isResponse() const { return (flags & dns::FLAG_RESPONSE) != 0; }
};

// Parses one packet. None, with a reason, for anything malformed: truncated sections,
// labels over 63 bytes, names over 255 bytes, compression pointers that do not point
// backwards, record data that does not match its type.
std::optional<DnsMessage> parseDnsMessage(const uint8_t* data, size_t size, std::string* error);

// Builds a packet (names written without compression). Labels longer than 63 bytes are cut.
std::vector<uint8_t> buildDnsMessage(const DnsMessage& message);

// DNS names compare without regard to ASCII case.
bool sameName(const std::string& a, const std::string& b);

// The first label of a dotted name ("VELQA Cast" of "VELQA Cast._velqa-art._tcp.local.").
// A label may itself hold dots, written as "\." in dotted text.
std::string firstLabel(const std::string& name);
// Joins an instance label and a domain: dots in the label are escaped.
std::string joinName(const std::string& label, const std::string& domain);

}  // namespace velqa::platform::net
