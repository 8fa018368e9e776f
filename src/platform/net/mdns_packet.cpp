/*
 * Turns packet bytes into DnsMessage values and back, and handles the dotted text form of names.
 * On the way in, a Reader walks the packet with one cursor through header, questions and three
 * record sections; the first failure leaves a reason in its error field and discards the whole
 * message. On the way out, the put helpers append big-endian fields to a byte vector in the same
 * order. Both directions rely on one escaping rule, a backslash before a dot or backslash inside a
 * label, so label boundaries survive the trip through text.
 */
#include "platform/net/mdns_packet.h"

#include <cctype>
#include <cstring>

namespace velqa::platform::net {

namespace {

// Counts wire bytes: each label's length byte, the label itself and the closing zero byte, not the
// characters of the dotted text.
constexpr size_t MAX_NAME = 255;
constexpr size_t MAX_LABEL = 63;
constexpr size_t MAX_RECORDS = 512;  // per section; far more than a packet this size can hold

// Cursor over a borrowed buffer, which must outlive it. Keep pos at or below size: need()
// subtracts the two, and the unsigned result would wrap to a huge number otherwise.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  std::string error;

  bool need(size_t n) {
    // Compares against the bytes left instead of computing pos + n, so a large n cannot overflow
    // the sum.
    if (size - pos < n) {
      error = "truncated packet";
      return false;
    }
    return true;
  }
  bool u8(uint8_t* v) {
    if (!need(1)) return false;
    *v = data[pos++];
    return true;
  }
  bool u16(uint16_t* v) {
    if (!need(2)) return false;
    *v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    if (!need(4)) return false;
    *v = static_cast<uint32_t>(data[pos]) << 24 | static_cast<uint32_t>(data[pos + 1]) << 16 |
         static_cast<uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
    pos += 4;
    return true;
  }

  // Reads a name at `at` (following compression pointers backwards only); `end` receives the
  // position after the name where it started.
  bool nameAt(size_t at, std::string* out, size_t* end) {
    out->clear();
    size_t wire = 0;  // length of the name in wire form
    bool jumped = false;
    size_t p = at;
    size_t limit = at;  // a pointer must point before the label that holds it
    for (;;) {
      if (p >= size) {
        error = "truncated name";
        return false;
      }
      const uint8_t len = data[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= size) {
          error = "truncated name";
          return false;
        }
        // The low six bits of the first byte and all of the second form an offset from the packet
        // start: C0 0C gives 12, the first byte after the header.
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | data[p + 1];
        if (target >= limit) {
          error = "bad compression pointer";
          return false;
        }
        // Only the first jump fixes where the caller resumes: after the two pointer bytes, however
        // far the name continues elsewhere.
        if (!jumped) *end = p + 2;
        jumped = true;
        // After a jump the limit stays at the target while labels are read, so the next pointer
        // must go lower still. Offsets fall strictly with each jump, which is what ends a chain of
        // pointers that would otherwise loop.
        limit = target;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) {
        error = "bad label type";
        return false;
      }
      if (len == 0) {
        if (!jumped) *end = p + 1;
        if (out->empty()) *out = ".";
        return true;
      }
      if (len > MAX_LABEL) {
        error = "label too long";
        return false;
      }
      if (p + 1 + len > size) {
        error = "truncated name";
        return false;
      }
      wire += 1u + len;
      // The extra 1 reserves the closing zero byte, so labels with their length bytes may take up
      // to 254.
      if (wire + 1 > MAX_NAME) {
        error = "name too long";
        return false;
      }
      for (size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(data[p + 1 + i]);
        // Without the escape, a label "a.b" would read back from the text as two labels; it is
        // stored as "a\.b".
        if (c == '.' || c == '\\') out->push_back('\\');
        out->push_back(c);
      }
      out->push_back('.');
      p += 1u + len;
      if (!jumped) limit = p;  // labels read so far may be pointed at later, not ahead
    }
  }

  bool name(std::string* out) {
    size_t end = pos;
    if (!nameAt(pos, out, &end)) return false;
    pos = end;
    return true;
  }

  bool question(DnsQuestion* q) {
    uint16_t cls = 0;
    if (!name(&q->name) || !u16(&q->type) || !u16(&cls)) return false;
    // Multicast DNS borrows the top class bit as a flag: 0x8001 becomes unicastResponse with class
    // 1.
    q->unicastResponse = (cls & 0x8000) != 0;
    q->cls = cls & 0x7FFF;
    return true;
  }

  bool record(DnsRecord* r) {
    uint16_t cls = 0, rdlen = 0;
    if (!name(&r->name) || !u16(&r->type) || !u16(&cls) || !u32(&r->ttl) || !u16(&rdlen))
      return false;
    r->cacheFlush = (cls & 0x8000) != 0;
    r->cls = cls & 0x7FFF;
    // Checked before the switch, so every direct read between start and stop lies inside the
    // packet.
    if (!need(rdlen)) return false;
    const size_t start = pos, stop = pos + rdlen;
    switch (r->type) {
      case dns::TYPE_A:
        if (rdlen != 4) return fail("bad A record");
        std::memcpy(r->a.data(), data + pos, 4);
        break;
      case dns::TYPE_AAAA:
        if (rdlen != 16) return fail("bad AAAA record");
        std::memcpy(r->aaaa.data(), data + pos, 16);
        break;
      case dns::TYPE_PTR: {
        size_t end = 0;
        // The name is read against the whole packet, because compression may lead to earlier
        // bytes. Its end must still land exactly on stop, so it can neither spill into the next
        // record nor leave bytes over.
        if (!nameAt(pos, &r->target, &end)) return false;
        if (end != stop) return fail("bad PTR record");
        break;
      }
      case dns::TYPE_SRV: {
        // Six bytes of priority, weight and port, plus at least the single zero byte of a root
        // name.
        if (rdlen < 7) return fail("bad SRV record");
        // A second cursor reads the fixed fields and ends at stop; the outer pos stays put until
        // the record is complete.
        Reader sub{data, stop, start};
        if (!sub.u16(&r->priority) || !sub.u16(&r->weight) || !sub.u16(&r->port))
          return fail("bad SRV record");
        size_t end = 0;
        if (!nameAt(start + 6, &r->target, &end)) return false;
        if (end != stop) return fail("bad SRV record");
        break;
      }
      case dns::TYPE_TXT: {
        // Strings sit back to back, each behind a length byte. Data of length zero leaves txt
        // empty, while a single zero byte yields one empty string.
        size_t p = start;
        while (p < stop) {
          const size_t len = data[p];
          if (p + 1 + len > stop) return fail("bad TXT record");
          r->txt.emplace_back(reinterpret_cast<const char*>(data + p + 1), len);
          p += 1 + len;
        }
        break;
      }
      default:
        // Kept as sent: a compressed name inside such data is not expanded, and its offsets refer
        // to the packet it came from.
        r->rdata.assign(data + start, data + stop);
        break;
    }
    pos = stop;
    return true;
  }

  bool fail(const char* why) {
    error = why;
    return false;
  }
};

// Splits dotted text into labels, honouring "\." and "\\".
std::vector<std::string> labels(const std::string& name) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A backslash takes the next character literally; one at the very end of the text has nothing
    // to escape and is kept as itself.
    if (c == '\\' && i + 1 < name.size()) {
      cur.push_back(name[++i]);
    } else if (c == '.') {
      // Skipping empty pieces makes the final dot harmless and turns "." into no labels, which
      // putName writes as a lone zero byte.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

void putName(std::vector<uint8_t>& out, const std::string& name) {
  // Starts at 1 for the closing zero byte. A label that would push the total past 255 ends the
  // loop, so it and those after it are left out and the name is still terminated.
  size_t wire = 1;
  for (std::string label : labels(name)) {
    if (label.size() > MAX_LABEL) label.resize(MAX_LABEL);
    if (wire + 1 + label.size() > MAX_NAME) break;
    wire += 1 + label.size();
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void putRecord(std::vector<uint8_t>& out, const DnsRecord& r) {
  putName(out, r.name);
  put16(out, r.type);
  put16(out, static_cast<uint16_t>(r.cls | (r.cacheFlush ? 0x8000 : 0)));
  put32(out, r.ttl);
  // The data length is unknown until the data is written, so two placeholder bytes are filled in
  // at the end. An index is kept, not a pointer, since the vector may reallocate as it grows.
  const size_t lenAt = out.size();
  put16(out, 0);
  switch (r.type) {
    case dns::TYPE_A:
      out.insert(out.end(), r.a.begin(), r.a.end());
      break;
    case dns::TYPE_AAAA:
      out.insert(out.end(), r.aaaa.begin(), r.aaaa.end());
      break;
    case dns::TYPE_PTR:
      putName(out, r.target);
      break;
    case dns::TYPE_SRV:
      put16(out, r.priority);
      put16(out, r.weight);
      put16(out, r.port);
      putName(out, r.target);
      break;
    case dns::TYPE_TXT:
      if (r.txt.empty()) out.push_back(0);  // an empty TXT record holds one empty string
      for (const auto& s : r.txt) {
        // One length byte can describe at most 255 bytes; the rest of a longer string is dropped.
        const size_t n = std::min<size_t>(s.size(), 255);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
      }
      break;
    default:
      out.insert(out.end(), r.rdata.begin(), r.rdata.end());
      break;
  }
  // The 2 removes the length field itself, so an A record gives 4.
  const size_t len = out.size() - lenAt - 2;
  out[lenAt] = static_cast<uint8_t>(len >> 8);
  out[lenAt + 1] = static_cast<uint8_t>(len);
}

}  // namespace

// Returns a message only when each announced question and record parsed; bytes after the last one
// are ignored. The error pointer may be null.
std::optional<DnsMessage> parseDnsMessage(const uint8_t* data, size_t size, std::string* error) {
  Reader rd{data, size};
  DnsMessage m;
  uint16_t counts[4] = {};
  if (!rd.u16(&m.id) || !rd.u16(&m.flags) || !rd.u16(&counts[0]) || !rd.u16(&counts[1]) ||
      !rd.u16(&counts[2]) || !rd.u16(&counts[3])) {
    if (error) *error = rd.error;
    return std::nullopt;
  }
  for (uint16_t c : counts) {
    if (c > MAX_RECORDS) {
      if (error) *error = "too many records";
      return std::nullopt;
    }
  }
  for (uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    if (!rd.question(&q)) {
      if (error) *error = rd.error;
      return std::nullopt;
    }
    m.questions.push_back(std::move(q));
  }
  // Same order as the wire, so section s takes its count from counts[s + 1]; counts[0] belongs to
  // the questions.
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      // Must be new for each round, because record() appends to txt and fills only the fields of
      // its type.
      DnsRecord r;
      if (!rd.record(&r)) {
        if (error) *error = rd.error;
        return std::nullopt;
      }
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

std::vector<uint8_t> buildDnsMessage(const DnsMessage& m) {
  std::vector<uint8_t> out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authorities.size()));
  put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    putName(out, q.name);
    put16(out, q.type);
    put16(out, static_cast<uint16_t>(q.cls | (q.unicastResponse ? 0x8000 : 0)));
  }
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *sec) putRecord(out, r);
  }
  return out;
}

// Compares the dotted text, escapes and final dot included, so "a.local" and "a.local." differ.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative values, which bytes above 127 become
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Gives the label unescaped, undoing joinName: "a\.b._x._tcp.local." returns "a.b". The root name
// and empty text return an empty string.
std::string firstLabel(const std::string& name) {
  const auto parts = labels(name);
  return parts.empty() ? "" : parts[0];
}

std::string joinName(const std::string& label, const std::string& domain) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  // The domain is appended as it stands, so it must already be in dotted, escaped form with its
  // final dot.
  return out + "." + domain;
}

}  // namespace velqa::platform::net
