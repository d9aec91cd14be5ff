// HART frames as Wireshark's stock HART-IP dissector reads them, and the
// packet comments that say what HART-IP cannot show.
//
// Each frame, delimiter through check byte, is the body of one HART-IP
// pass-through message (version 1, message ID 3) in a UDP datagram on port
// 5094 in an IPv4 packet: requests from the master (127.0.0.1) to the
// instrument (127.0.0.2) as message type 0, replies back as type 1, with one
// sequence number for a request and what came back after it.
//
//   IPv4 header (20 bytes) | UDP header (8) | HART-IP header (8) | frame
//   HART-IP header: version, message type, message ID, status,
//                   sequence number (2), message length (2, header included)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hartip_message.h"
#include "core/line_observer.h"
#include "core/message_observer.h"

namespace hart::trace {

inline constexpr uint16_t kHartIpPort = hartip::kDefaultPort;
inline constexpr uint8_t kHartIpRequest = static_cast<uint8_t>(hartip::MessageType::kRequest);
inline constexpr uint8_t kHartIpResponse = static_cast<uint8_t>(hartip::MessageType::kResponse);
inline constexpr uint8_t kHartIpPassThrough =
    static_cast<uint8_t>(hartip::MessageId::kTokenPassingPdu);

// One HART-IP pass-through message in an IPv4/UDP packet, from the master to
// the instrument or back. `ipId` numbers the IPv4 packets.
std::vector<uint8_t> HartIpPacket(bool fromMaster, uint8_t messageType, uint16_t sequence,
                                  uint16_t ipId, const uint8_t* body, size_t length);

// The TCP header's fields of a segment; the rest (ports, length, checksum)
// come from the packet.
struct TcpSegment {
  uint32_t sequence = 0;
  uint32_t acknowledgement = 0;
  uint8_t flags = 0;  // kTcpSyn, kTcpAck ...
};
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpPush = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

// `payload` from `from` to `to` as a whole IPv4 or IPv6 packet (by the
// endpoints' family): a UDP datagram, or (with `tcp`) a TCP segment, every
// checksum right. `ipId` numbers the IPv4 packets.
std::vector<uint8_t> IpPacket(const NetEndpoint& from, const NetEndpoint& to, const TcpSegment* tcp,
                              uint16_t ipId, const uint8_t* payload, size_t length);

// A character as it came in, with its line status bits.
struct TracedChar {
  uint8_t data;
  uint8_t status;
};

// Where the frame lies in a received burst: the first delimiter (of
// requests, or of replies) after two preambles, else after one.
struct FrameSpan {
  bool found = false;
  size_t delimiter = 0;
  size_t preambles = 0;  // 0xFF characters right before the delimiter
  size_t end = 0;        // one past the check byte, or the burst's end when cut short
  bool complete = false;
};
FrameSpan LocateFrame(const std::vector<TracedChar>& burst, bool requests);

// The comment of a received burst: the preambles, the characters outside the
// frame, a frame cut short, the line errors by character position (counted
// from 1 at the burst's first character) and the verdict, when there is one.
// Bytes from the line appear only as hexadecimal.
std::string DescribeReceived(const std::vector<TracedChar>& burst, const FrameSpan& span,
                             const FrameVerdict* verdict);

// Lower-case two-digit hexadecimal, separated by blanks: "00 7e ff".
std::string HexBytes(const uint8_t* bytes, size_t count);

// A reply checker's verdict as a comment gives it: "accepted", or
// "rejected: check byte wrong".
std::string VerdictText(const FrameVerdict& verdict);

}  // namespace hart::trace
