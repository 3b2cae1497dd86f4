// The SDP (RFC 8866) that a participant's browser offers and the answer the room gives
// (JSEP, RFC 8829): ten media sections bundled on one ICE transport (RFC 8843), rtcp-mux
// (RFC 5761), rtcp-rsize (RFC 5506), DTLS-SRTP with the room as the DTLS server (RFC 5763
// a=setup:passive) and no trickle: the answer carries every gathered candidate.
//
// Three steps, so that the transport can refuse a bad offer before it gathers candidates:
// parseOffer reads the text, planAnswer decides what each section gets (codec matched by name and
// parameters with the offer's payload type, the mid and transport-cc header extensions kept with
// the offer's ids, the direction), writeAnswer writes the answer once candidates are known.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sessions/peer.hpp"

namespace wl::sessions::media {

inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view directionName(Direction d);

struct SdpCodec {
  int payloadType = 0;
  std::string name;          // as written, e.g. "H264", "opus"
  int clockRate = 0;
  int channels = 0;          // 0 when not given
  std::string fmtp;          // the a=fmtp parameters, "" when none
  std::vector<std::string> feedback;  // a=rtcp-fb values for this payload type, e.g. "nack pli"
};

struct SdpExtension {
  int id = 0;
  std::string uri;
};

struct SdpSsrc {
  std::uint32_t ssrc = 0;
  std::string cname;
};

struct SdpMedia {
  std::string kind;          // "audio", "video", "application", ...
  int port = 0;
  std::string protocol;      // "UDP/TLS/RTP/SAVPF"
  std::vector<int> formats;  // the m= line's payload types, in order
  std::string mid;
  Direction direction = Direction::SendRecv;
  std::vector<SdpCodec> codecs;  // in the order of the m= line
  std::vector<SdpExtension> extensions;
  std::vector<SdpSsrc> ssrcs;    // a=ssrc, in order of first appearance
  std::vector<std::uint32_t> fidGroup;  // a=ssrc-group:FID (primary, retransmission)
  std::string msid;
  bool rtcpMux = false;
  bool rtcpRsize = false;
  std::string iceUfrag, icePwd;  // section-level, when given
  std::string fingerprint;       // "sha-256 AB:CD:..."
  std::string setup;             // "actpass", "active", "passive"
  std::vector<std::string> candidates;  // a=candidate values, without "a="

  const SdpCodec* codec(int payloadType) const;
  const SdpExtension* extension(std::string_view uri) const;
};

struct SdpOffer {
  std::vector<std::string> bundle;  // mids of a=group:BUNDLE
  std::string iceUfrag, icePwd;     // session level, else the first section's
  std::string fingerprint;
  std::string setup;
  std::vector<SdpMedia> media;
};

// Reads an offer's text (lines ended by CRLF or LF). Refuses, with 400 "Unsupported media offer",
// text that is not SDP, a section without a mid, with a duplicate one or one that is not a token
// of at most 16 characters, and an offer without ICE credentials or a DTLS fingerprint
// (RFC 8842 §5).
wl::Result<SdpOffer> parseOffer(std::string_view sdp);

// What the room's codec table accepts, matched against an offered codec: name without regard to
// case, clock rate, channels (Opus: 2, RFC 7587 §7) and, for H.264, packetization-mode=1 and a
// Constrained Baseline profile-level-id (RFC 6184 §8.1; the level is free since the room's
// answer allows level asymmetry).
bool acceptsH264(const SdpCodec& c);
bool acceptsOpus(const SdpCodec& c);

// What one section of the answer gets.
struct SectionPlan {
  std::string mid;
  MediaKind kind = MediaKind::Audio;
  bool accepted = false;       // false: rejected with port 0 (no codec the room takes)
  int payloadType = -1;        // the offer's payload type of the matched codec
  std::string codec;           // "video/H264" or "audio/opus" when accepted, else the offer's first codec as "kind/name"
  Direction direction = Direction::Inactive;  // of the answer, as the room sees it
  int midExtension = 0;        // the offer's id for the mid extension, 0 when not offered
  int twccExtension = 0;       // the offer's id for transport-cc, 0 when not offered (video only)
  bool twccFeedback = false;   // the offer's codec asked for "transport-cc" feedback
  std::vector<std::uint32_t> remoteSsrcs;  // what the participant announced it sends here
};

struct AnswerPlan {
  std::array<SectionPlan, kOutTracks> sections;
  // The incoming tracks: sections the room receives on (the participant sends) with an accepted
  // codec, each with its first announced SSRC, or 0 when the offer had no a=ssrc there (the
  // transport then learns it from the mid extension of the first packets, RFC 8843 §9.2).
  std::vector<InTrack> incoming() const;
  // Which section an incoming SSRC belongs to (primary or retransmission SSRC), or -1.
  int sectionOfSsrc(std::uint32_t ssrc) const;
  // Which section carries a mid value, or -1.
  int sectionOfMid(std::string_view mid) const;
};

// Checks the offer against the room's fixed layout and matches codecs. Refuses with 400
// "Unsupported media offer" an offer without ten sections (section 0 video, then audio), with an
// accepted section that lacks rtcp-mux or is not bundled, whose DTLS role is not actpass or
// active, whose protocol is not UDP/TLS/RTP/SAVPF, or with no section the room can take.
wl::Result<AnswerPlan> planAnswer(const SdpOffer& offer);

// What the room puts into the answer besides the plan.
struct LocalDescription {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // "sha-256 AB:CD:..." of the room's DTLS certificate
  std::vector<std::string> candidates;  // a=candidate values without "a=", e.g. "candidate:1 1 UDP ..."
  std::string cname;        // of every outgoing stream
  std::array<std::uint32_t, kOutTracks> ssrcs{};  // per outgoing track, in OutTrack order
  std::uint64_t sessionId = 1;
};

// The outgoing track's id, which is also its stream id: "screen", "audio-0" to "audio-7",
// "source-audio".
std::string trackId(OutTrack track);

std::string writeAnswer(const SdpOffer& offer, const AnswerPlan& plan, const LocalDescription& local);

}  // namespace wl::sessions::media
