/*
 * Builds raw IPv4 and IPv6 packets byte by byte, and puts into words what a received burst held.
 * HartIpPacket wraps a frame in a HART-IP header and hands it to IpPacket, which adds the IP and
 * the UDP or TCP header with their checksums. For received characters, LocateFrame finds the
 * frame's span, and DescribeReceived turns the burst, its span and an optional verdict into one
 * comment. Nothing is kept between calls: sequence numbers and packet identifiers come from the
 * caller.
 */
#include "trace/hart_ip.h"

#include <algorithm>

#include "core/frame.h"
#include "core/hartip_message.h"

namespace hart::trace {

namespace {

constexpr uint8_t kMasterIp[4] = {127, 0, 0, 1};
constexpr uint8_t kInstrumentIp[4] = {127, 0, 0, 2};
constexpr size_t kIpHeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kUdpHeaderBytes = 8;
constexpr size_t kTcpHeaderBytes = 20;
constexpr size_t kHartIpHeaderBytes = hartip::kHeaderSize;
constexpr uint8_t kIpProtocolTcp = 6;
constexpr uint8_t kIpProtocolUdp = 17;
// What any packet here carries at most: the 16-bit lengths hold it with
// the headers of IPv6 and TCP.
constexpr size_t kMaxPayloadBytes = 0xFFFF - kIpv6HeaderBytes - kTcpHeaderBytes;
// Other status bits do not put a character into the line-error list.
constexpr uint8_t kLineErrorBits = kOverrunError | kParityError | kFramingError | kBreakDetected;

// Most significant byte first, as network headers need. The vector must already reach at + 1, and
// bits above the low 16 are dropped.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  Put16(out, at, v >> 16);
  Put16(out, at + 2, v & 0xFFFF);
}

// The one's-complement sum of 16-bit words, most significant byte first.
uint32_t OnesSum(const uint8_t* bytes, size_t count, uint32_t sum) {
  // Carries gather in the upper 16 bits until FoldChecksum; a packet's words, at most about 32,800
  // of 0xFFFF each, fit in 32 bits.
  for (size_t i = 0; i + 1 < count; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte is the high half of a word padded with zero: 12 34 56 adds 0x1234 + 0x5600 =
  // 0x6834. So when ranges are chained through sum, only the last may have an odd length.
  if (count % 2 != 0) sum += static_cast<uint32_t>(bytes[count - 1] << 8);
  return sum;
}

// Adds the carries back into the low 16 bits, then inverts. One round may not be enough: 0x2FFFE
// gives 0xFFFE + 2 = 0x10000, the next round gives 1, and the result is 0xFFFE.
uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string ErrorNames(uint8_t status) {
  std::string names;
  const struct {
    uint8_t bit;
    const char* name;
  } kBits[] = {{kParityError, "parity"},
               {kFramingError, "framing"},
               {kOverrunError, "overrun"},
               {kBreakDetected, "break"}};
  // Several errors on one character are joined in table order, as in "parity+framing".
  for (const auto& b : kBits) {
    if ((status & b.bit) == 0) continue;
    if (!names.empty()) names += '+';
    names += b.name;
  }
  return names;
}

std::string HexOf(const std::vector<TracedChar>& burst, size_t from, size_t to) {
  std::vector<uint8_t> bytes;
  for (size_t i = from; i < to && i < burst.size(); ++i) bytes.push_back(burst[i].data);
  return HexBytes(bytes.data(), bytes.size());
}

std::string Characters(size_t n) {
  return std::to_string(n) + (n == 1 ? " character" : " characters");
}

// Where a character lies relative to the frame, for the line-error list.
std::string PlaceInFrame(const FrameSpan& span, size_t index) {
  if (!span.found) return "";
  if (index < span.delimiter) return " (before the frame)";
  if (index >= span.end) return " (after the frame)";
  // Only a complete frame has a check byte; the last character of one cut short gets its number
  // like the others. With the delimiter at index 5, index 7 is frame byte 3.
  if (span.complete && index + 1 == span.end) return " (check byte)";
  return " (frame byte " + std::to_string(index - span.delimiter + 1) + ")";
}

}  // namespace

std::string HexBytes(const uint8_t* bytes, size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string VerdictText(const FrameVerdict& verdict) {
  std::string text = verdict.accepted ? "accepted" : "rejected";
  if (!verdict.reason.empty()) text += ": " + verdict.reason;
  return text;
}

// The direction sets only the addresses, while messageType goes into the header unchanged, so the
// caller must keep the two in step.
std::vector<uint8_t> HartIpPacket(bool fromMaster, uint8_t messageType, uint16_t sequence,
                                  uint16_t ipId, const uint8_t* body, size_t length) {
  NetEndpoint master;
  std::copy(kMasterIp, kMasterIp + 4, master.address);
  master.port = kHartIpPort;
  NetEndpoint instrument;
  std::copy(kInstrumentIp, kInstrumentIp + 4, instrument.address);
  instrument.port = kHartIpPort;
  // A HART frame is at most a few hundred bytes; the lengths are 16 bits.
  length = std::min<size_t>(length, kMaxPayloadBytes - kHartIpHeaderBytes);
  std::vector<uint8_t> message(kHartIpHeaderBytes + length);
  hartip::Header header;
  header.type = static_cast<hartip::MessageType>(messageType);
  header.id = hartip::MessageId::kTokenPassingPdu;
  header.sequence = sequence;
  // Counts the header too: with its 8 bytes, a 9-byte frame gives 17. The limit on length above
  // keeps this within 16 bits.
  header.byteCount = static_cast<uint16_t>(message.size());
  hartip::EncodeHeader(header, message.data());
  if (length > 0) std::copy(body, body + length, message.begin() + kHartIpHeaderBytes);
  return IpPacket(fromMaster ? master : instrument, fromMaster ? instrument : master, nullptr, ipId,
                  message.data(), message.size());
}

//   IPv4 header: version and length, type of service, total length,
//                identification, flags and fragment, time to live,
//                protocol, header checksum, source, destination (20 bytes)
//   IPv6 header: version, class and flow, payload length, next header,
//                hop limit, source, destination (40 bytes)
//   UDP header:  source port, destination port, length, checksum (8)
//   TCP header:  ports, sequence, acknowledgement, header length, flags,
//                window, checksum, urgent pointer (20)
// The UDP and TCP checksums cover a pseudo-header of the addresses, the
// protocol and the length as well; a UDP checksum of 0 is sent as 0xFFFF.
std::vector<uint8_t> IpPacket(const NetEndpoint& from, const NetEndpoint& to, const TcpSegment* tcp,
                              uint16_t ipId, const uint8_t* payload, size_t length) {
  // The sender's family decides for both ends, so both endpoints must be of the same family.
  const bool v6 = from.ipv6;
  const size_t ipBytes = v6 ? kIpv6HeaderBytes : kIpHeaderBytes;
  const size_t transportHeader = tcp != nullptr ? kTcpHeaderBytes : kUdpHeaderBytes;
  length = std::min(length, kMaxPayloadBytes);
  const size_t transportBytes = transportHeader + length;
  const uint8_t protocol = tcp != nullptr ? kIpProtocolTcp : kIpProtocolUdp;
  const size_t addressBytes = v6 ? 16 : 4;
  // Filled with zeros, so fields not set below stay 0, and each checksum field is 0 while its own
  // sum is taken.
  std::vector<uint8_t> p(ipBytes + transportBytes, 0);

  if (v6) {
    p[0] = 0x60;  // IPv6, no traffic class, no flow label
    // IPv6 counts what follows its header, IPv4 the whole packet: 100 bytes over UDP give 108 here
    // but 128 in the IPv4 branch.
    Put16(p, 4, static_cast<uint32_t>(transportBytes));
    p[6] = protocol;
    p[7] = 64;  // hop limit
    std::copy(from.address, from.address + 16, p.begin() + 8);
    std::copy(to.address, to.address + 16, p.begin() + 24);
  } else {
    p[0] = 0x45;  // IPv4, five 32-bit words of header
    Put16(p, 2, static_cast<uint32_t>(p.size()));
    Put16(p, 4, ipId);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;    // time to live
    p[9] = protocol;
    std::copy(from.address, from.address + 4, p.begin() + 12);
    std::copy(to.address, to.address + 4, p.begin() + 16);
    // Must come after every other IPv4 header field is set. IPv6 has no header checksum.
    Put16(p, 10, FoldChecksum(OnesSum(p.data(), kIpHeaderBytes, 0)));
  }

  const size_t t = ipBytes;
  Put16(p, t, from.port);
  Put16(p, t + 2, to.port);
  size_t checksumAt = t + 6;
  if (tcp != nullptr) {
    Put32(p, t + 4, tcp->sequence);
    Put32(p, t + 8, tcp->acknowledgement);
    // The header length stands in the upper four bits, in 32-bit words: 20 / 4 = 5 gives 0x50.
    p[t + 12] = (kTcpHeaderBytes / 4) << 4;
    p[t + 13] = tcp->flags;
    Put16(p, t + 14, 0xFFFF);  // window
    checksumAt = t + 16;
  } else {
    Put16(p, t + 4, static_cast<uint32_t>(transportBytes));
  }
  // A segment without data, such as a SYN, may come with a null payload.
  if (length > 0) {
    std::copy(payload, payload + length, p.begin() + static_cast<long>(t + transportHeader));
  }
  // Source and destination lie side by side in both headers, so one sum covers the two.
  const size_t addressesAt = v6 ? 8 : 12;
  uint32_t sum = OnesSum(p.data() + addressesAt, 2 * addressBytes, 0);
  // The other pseudo-header words can be added as plain numbers, because their padding is zero and
  // adds nothing.
  sum += protocol + static_cast<uint32_t>(transportBytes);
  uint16_t check = FoldChecksum(OnesSum(p.data() + t, transportBytes, sum));
  // In UDP a checksum of 0 means that none was computed; TCP has no such meaning, so its 0 stays.
  if (check == 0 && tcp == nullptr) check = 0xFFFF;
  Put16(p, checksumAt, check);
  return p;
}

FrameSpan LocateFrame(const std::vector<TracedChar>& burst, bool requests) {
  const uint8_t shortDelimiter = requests ? kShortRequestDelimiter : kShortReplyDelimiter;
  const uint8_t longDelimiter = requests ? kLongRequestDelimiter : kLongReplyDelimiter;
  auto isDelimiter = [&](size_t i) {
    return burst[i].data == shortDelimiter || burst[i].data == longDelimiter;
  };
  auto isPreamble = [&](size_t i) { return burst[i].data == kPreamble; };
  FrameSpan span;
  // The whole burst is searched for two preambles before one is accepted, so a delimiter value
  // after a single 0xFF does not hide a better start later on. In FF D 00 FF FF D, with D a
  // delimiter, index 5 is chosen and not 1. Starting d at wanted keeps d - k from going below 0.
  for (size_t wanted : {2, 1}) {
    for (size_t d = wanted; d < burst.size() && !span.found; ++d) {
      if (!isDelimiter(d)) continue;
      bool preambled = true;
      for (size_t k = 1; k <= wanted; ++k) preambled = preambled && isPreamble(d - k);
      if (!preambled) continue;
      span.found = true;
      span.delimiter = d;
    }
    if (span.found) break;
  }
  if (!span.found) return span;
  // Counts back over all the preambles, beyond the one or two the search asked for, and stops at
  // the burst's start.
  while (span.preambles < span.delimiter && isPreamble(span.delimiter - span.preambles - 1)) {
    ++span.preambles;
  }
  const uint8_t delimiter = burst[span.delimiter].data;
  const size_t byteCountAt = span.delimiter + ByteCountOffset(delimiter);
  // Stays the end, with complete false, when the byte count never arrived or asks for more than
  // came.
  span.end = burst.size();
  if (byteCountAt < burst.size()) {
    // With the delimiter at 5 and a frame length of 9, the end is 14: a burst of 14 characters is
    // complete, one of 13 is cut short. Complete says only that enough characters came; the check
    // byte is not tested here.
    const size_t end = span.delimiter + FrameLengthFor(delimiter, burst[byteCountAt].data);
    if (end <= burst.size()) {
      span.end = end;
      span.complete = true;
    }
  }
  return span;
}

std::string DescribeReceived(const std::vector<TracedChar>& burst, const FrameSpan& span,
                             const FrameVerdict* verdict) {
  std::vector<std::string> parts;
  if (span.found) {
    parts.push_back(std::to_string(span.preambles) +
                    (span.preambles == 1 ? " preamble" : " preambles"));
    // What came ahead of the preambles: a delimiter at 7 after 5 preambles leaves 2 characters.
    // The span must come from this same burst, or the positions are wrong.
    const size_t before = span.delimiter - span.preambles;
    if (before > 0) {
      parts.push_back(Characters(before) + " before the frame: " + HexOf(burst, 0, before));
    }
    if (!span.complete) {
      parts.push_back("frame cut short after " + std::to_string(span.end - span.delimiter) +
                      " bytes");
    }
    if (span.end < burst.size()) {
      parts.push_back(Characters(burst.size() - span.end) +
                      " after the frame: " + HexOf(burst, span.end, burst.size()));
    }
  } else {
    parts.push_back("no frame in " + Characters(burst.size()) + ": " +
                    HexOf(burst, 0, burst.size()));
  }
  std::string errors;
  for (size_t i = 0; i < burst.size(); ++i) {
    // Characters outside the frame are checked as well. With the delimiter at index 7, a parity
    // error there reads "character 8 parity (frame byte 1)".
    if ((burst[i].status & kLineErrorBits) == 0) continue;
    if (!errors.empty()) errors += ", ";
    errors += "character " + std::to_string(i + 1) + " " + ErrorNames(burst[i].status) +
              PlaceInFrame(span, i);
  }
  if (!errors.empty()) parts.push_back("line errors: " + errors);
  if (verdict != nullptr) parts.push_back(VerdictText(*verdict));
  std::string comment;
  // Both branches above add a part, so the comment is not empty even for an empty burst.
  for (const std::string& part : parts) {
    if (!comment.empty()) comment += "; ";
    comment += part;
  }
  return comment;
}

}  // namespace hart::trace
