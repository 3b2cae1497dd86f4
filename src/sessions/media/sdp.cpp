/*
 * Turns the text of an SDP offer into a list of media sections, matches each section against a
 * fixed layout and prints the reply as text. One attribute reader fills both the real sections and
 * a scratch section that stands for the session level. Malformed input ends the reading through a
 * flag or an early return, and both give the same 400 error. Section i of the offer, section i of
 * the plan and the OutTrack with value i belong together, so writeAnswer must get the same offer
 * the plan was made from; it indexes by position and relies on the checks made in planAnswer.
 */
#include "sessions/media/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace wl::sessions::media {

namespace {

// Compared by exact text, case included. writeAnswer spells the same protocol out in its m= line,
// so the two must change together.
constexpr std::string_view kProtocol = "UDP/TLS/RTP/SAVPF";
// Printed for whichever H.264 format was matched, so the answer says 42e01f even when the offer's
// format had another level, such as 42e034.
constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
constexpr std::string_view kOpusFmtp = "minptime=10;useinbandfec=1";

wl::Error unsupported() { return wl::Error("Unsupported media offer", 400); }

// A mid is a token (RFC 5888 §4, RFC 8866 §9) short enough for one one-byte header extension
// element (16 bytes, RFC 8285 §4.2). It is echoed into the answer and its BUNDLE group, so
// nothing else may pass.
bool validMid(std::string_view mid) {
  // A section that had no a=mid line still has an empty mid here, so this also refuses missing
  // ones.
  if (mid.empty() || mid.size() > 16) return false;
  for (char c : mid) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Folds ASCII letters only, whatever the locale. The sizes must be compared first, because
// std::equal reads as many characters from b as a has.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars skips no spaces and takes no plus sign, and the end check refuses trailing text.
  // For "96x" it has already stored 96 in out when false is returned, so callers may use out only
  // after true.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The text before the first space, and what follows it.
std::pair<std::string_view, std::string_view> word(std::string_view s) {
  // Only one space is consumed: "96  H264" gives "96" and " H264". A text without a space is
  // returned whole, with an empty rest.
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// Splits on runs of spaces by dropping the empty words that word() yields between them. The views
// point into s, so its text must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto [w, rest] = word(s);
    if (!w.empty()) out.push_back(w);
    s = rest;
  }
  return out;
}

// The pointer leads into m.codecs and is good only until that vector grows.
SdpCodec* codecFor(SdpMedia& m, int pt) {
  for (auto& c : m.codecs)
    if (c.payloadType == pt) return &c;
  return nullptr;
}

// A fmtp parameter's value ("" when absent); names without regard to case (RFC 6184 §8.1).
std::string_view fmtpValue(std::string_view fmtp, std::string_view name) {
  // Cuts one item off the front per turn. In "minptime=10; useinbandfec=1" the second item loses
  // its leading space before the name is compared. Items without "=" are skipped, the first match
  // wins, and the result is a view into fmtp.
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    std::string_view item = fmtp.substr(0, semi);
    fmtp = semi == std::string_view::npos ? std::string_view{} : fmtp.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && equalsNoCase(item.substr(0, eq), name)) return item.substr(eq + 1);
  }
  return {};
}

// Two characters are required and both must be hex digits: "42" gives 0x42, while "4g" stops after
// one digit and fails the end check.
bool hexByte(std::string_view s, unsigned& out) {
  if (s.size() != 2) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + 2, out, 16);
  return ec == std::errc() && end == s.data() + 2;
}

// Directions in an offer are told from the offerer's side, so what the offer sends is what the
// room could receive.
bool offerSends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool offerReceives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

// Reads one attribute line's value into the section (or, before the first m=, the session).
void mediaAttribute(SdpMedia& m, std::string_view name, std::string_view value, bool& ok) {
  // Names not listed here are ignored. For single values a later line overwrites an earlier one,
  // while feedback, extensions and candidates add up.
  if (name == "mid") {
    m.mid = std::string(value);
  } else if (name == "sendrecv") {
    m.direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    m.direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    m.direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    m.direction = Direction::Inactive;
  } else if (name == "rtcp-mux") {
    m.rtcpMux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcpRsize = true;
  } else if (name == "msid") {
    m.msid = std::string(value);
  } else if (name == "rtpmap") {  // <pt> <name>/<rate>[/<channels>]  (RFC 8866 §6.6)
    auto [ptText, encoding] = word(value);
    int pt = 0;
    // Clears the caller's flag and leaves; the loop in parseOffer stops on it and the whole offer
    // is refused.
    if (!number(ptText, pt)) return void(ok = false);
    // The entry exists already, because the m= line comes before its attributes and created one
    // per payload type. At session level the codec list is empty, so nothing is found.
    SdpCodec* c = codecFor(m, pt);
    if (!c) return;  // not on the m= line: nothing to negotiate
    auto slash = encoding.find('/');
    if (slash == std::string_view::npos) return void(ok = false);
    c->name = std::string(encoding.substr(0, slash));
    std::string_view rest = encoding.substr(slash + 1);
    // For "opus/48000/2" the rest is "48000/2", giving rate 48000 and 2 channels. For "H264/90000"
    // there is no second slash, substr takes the whole rest and channels stays 0.
    auto slash2 = rest.find('/');
    if (!number(rest.substr(0, slash2), c->clockRate)) return void(ok = false);
    if (slash2 != std::string_view::npos && !number(rest.substr(slash2 + 1), c->channels)) return void(ok = false);
  } else if (name == "fmtp") {
    auto [ptText, params] = word(value);
    int pt = 0;
    if (!number(ptText, pt)) return void(ok = false);
    // Works whether fmtp comes before or after rtpmap, since both only fill in the entry made from
    // the m= line.
    if (SdpCodec* c = codecFor(m, pt)) c->fmtp = std::string(params);
  } else if (name == "rtcp-fb") {  // RFC 4585 §4.2
    auto [ptText, fb] = word(value);
    if (ptText == "*") {
      // The wildcard reaches every codec of the section, even those whose rtpmap line is still to
      // come.
      for (auto& c : m.codecs) c.feedback.emplace_back(fb);
      return;
    }
    int pt = 0;
    if (!number(ptText, pt)) return void(ok = false);
    if (SdpCodec* c = codecFor(m, pt)) c->feedback.emplace_back(fb);
  } else if (name == "extmap") {  // <id>[/<direction>] <uri> [<attributes>]  (RFC 8285 §8)
    auto [idText, rest] = word(value);
    // Drops an optional direction, so "3/recvonly" is read as id 3. Refusing id 0 below leaves 0
    // free to mean "not offered" in SectionPlan.
    idText = idText.substr(0, idText.find('/'));
    SdpExtension e;
    if (!number(idText, e.id) || e.id < 1 || e.id > 255) return void(ok = false);
    e.uri = std::string(word(rest).first);
    m.extensions.push_back(std::move(e));
  } else if (name == "ssrc") {  // <ssrc> <attribute>[:<value>]  (RFC 5576 §4.1)
    auto [ssrcText, attr] = word(value);
    std::uint32_t ssrc = 0;
    if (!number(ssrcText, ssrc)) return void(ok = false);
    // An SSRC usually has several lines, one per attribute; they are merged into one entry at the
    // place of the first. Lines other than cname still register the SSRC.
    auto it = std::find_if(m.ssrcs.begin(), m.ssrcs.end(), [&](const SdpSsrc& s) { return s.ssrc == ssrc; });
    if (it == m.ssrcs.end()) it = m.ssrcs.insert(m.ssrcs.end(), SdpSsrc{ssrc, {}});
    if (attr.starts_with("cname:")) it->cname = std::string(attr.substr(6));
  } else if (name == "ssrc-group") {
    auto [semantics, rest] = word(value);
    if (semantics != "FID") return;
    // A later FID group replaces an earlier one instead of being joined to it.
    m.fidGroup.clear();
    for (auto w : words(rest)) {
      std::uint32_t ssrc = 0;
      if (!number(w, ssrc)) return void(ok = false);
      m.fidGroup.push_back(ssrc);
    }
  } else if (name == "ice-ufrag") {
    m.iceUfrag = std::string(value);
  } else if (name == "ice-pwd") {
    m.icePwd = std::string(value);
  } else if (name == "fingerprint") {
    m.fingerprint = std::string(value);
  } else if (name == "setup") {
    m.setup = std::string(value);
  } else if (name == "candidate") {
    // The caller cut the line at its first colon, so the "candidate:" prefix has to be put back.
    m.candidates.push_back("candidate:" + std::string(value));
  }
}

}  // namespace

std::string_view directionName(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  // Reached only by a value outside the enumerators.
  return "inactive";
}

const SdpCodec* SdpMedia::codec(int payloadType) const {
  for (const auto& c : codecs)
    if (c.payloadType == payloadType) return &c;
  return nullptr;
}

const SdpExtension* SdpMedia::extension(std::string_view uri) const {
  for (const auto& e : extensions)
    if (e.uri == uri) return &e;
  return nullptr;
}

wl::Result<SdpOffer> parseOffer(std::string_view sdp) {
  SdpOffer offer;
  SdpMedia session;  // session-level attributes, read with the same code as a section's
  bool sawVersion = false;
  bool ok = true;
  while (!sdp.empty() && ok) {
    // The last line may lack its newline: find then gives npos, substr takes all that is left, and
    // the remaining text becomes empty, which ends the loop.
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return unsupported();
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!sawVersion) {
      if (type != 'v' || value != "0") return unsupported();  // RFC 8866 §5: v=0 comes first
      sawVersion = true;
      continue;
    }
    if (type == 'm') {  // m=<media> <port>[/<count>] <proto> <fmt> ...
      auto parts = words(value);
      if (parts.size() < 3) return unsupported();
      SdpMedia m;
      m.kind = std::string(parts[0]);
      // Cuts off a port count, so "9/2" is read as 9. A negative number parses as an int, hence
      // the range check.
      if (!number(parts[1].substr(0, parts[1].find('/')), m.port) || m.port < 0 || m.port > 65535)
        return unsupported();
      m.protocol = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i) {
        int pt = 0;
        // Formats of RTP profiles are payload types; others (e.g. "webrtc-datachannel") are kept
        // out of the codec list.
        if (number(parts[i], pt) && pt >= 0 && pt <= 127) {
          // A payload type listed twice stays twice in formats but gets one codec entry, so a
          // lookup by number has a single answer.
          m.formats.push_back(pt);
          if (!codecFor(m, pt)) m.codecs.push_back(SdpCodec{pt, {}, 0, 0, {}, {}});
        }
      }
      // The section is stored before its attributes are read; the a= lines that follow reach it
      // through offer.media.back().
      offer.media.push_back(std::move(m));
      continue;
    }
    // Other line types, such as o=, s=, t= and c=, need only have the "x=" shape and are otherwise
    // ignored.
    if (type != 'a') continue;
    // Flags such as "rtcp-mux" have no colon; the name is then the whole value and attrValue is
    // empty.
    auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view attrValue = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (offer.media.empty()) {
      if (name == "group") {
        auto [semantics, mids] = word(attrValue);
        if (semantics == "BUNDLE") {
          // If several BUNDLE groups are given, the last one counts.
          offer.bundle.clear();
          for (auto w : words(mids)) offer.bundle.emplace_back(w);
        }
        continue;
      }
      mediaAttribute(session, name, attrValue, ok);
    } else {
      mediaAttribute(offer.media.back(), name, attrValue, ok);
    }
  }
  if (!ok || !sawVersion || offer.media.empty()) return unsupported();

  // Mids can be checked only now, since a=mid may stand anywhere in its section. Unique mids let
  // sectionOfMid give one clear result.
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    if (!validMid(m.mid)) return unsupported();
    for (std::size_t j = 0; j < i; ++j)
      if (offer.media[j].mid == m.mid) return unsupported();
  }
  // Credentials at session level, else those of the first section that has them (with BUNDLE
  // every section carries the same ones, RFC 8843 §7.1.3).
  auto firstOf = [&](std::string SdpMedia::*field) {
    // The session value wins. Otherwise the sections are searched in order, and an empty string
    // comes back when none has the field.
    if (!(session.*field).empty()) return session.*field;
    for (const auto& m : offer.media)
      if (!(m.*field).empty()) return m.*field;
    return std::string();
  };
  offer.iceUfrag = firstOf(&SdpMedia::iceUfrag);
  offer.icePwd = firstOf(&SdpMedia::icePwd);
  offer.fingerprint = firstOf(&SdpMedia::fingerprint);
  offer.setup = firstOf(&SdpMedia::setup);
  // An empty setup passes here and is refused by planAnswer, which accepts only two values.
  if (offer.iceUfrag.empty() || offer.icePwd.empty() || offer.fingerprint.empty()) return unsupported();
  return offer;
}

bool acceptsH264(const SdpCodec& c) {
  // A payload type without an rtpmap line has an empty name and rate 0, so it fails here.
  if (!equalsNoCase(c.name, "H264") || c.clockRate != 90000) return false;
  // An absent parameter reads as "" and is refused like any value other than "1".
  if (fmtpValue(c.fmtp, "packetization-mode") != "1") return false;
  std::string_view plid = fmtpValue(c.fmtp, "profile-level-id");
  unsigned profile = 0, iop = 0, level = 0;
  if (plid.size() != 6 || !hexByte(plid.substr(0, 2), profile) || !hexByte(plid.substr(2, 2), iop) ||
      !hexByte(plid.substr(4, 2), level))
    return false;
  // Constrained Baseline: profile_idc 66 with constraint_set1_flag (RFC 6184 §8.1, table 5); the
  // Main-profile bit set too (42e0..) is the same profile.
  return profile == 0x42 && (iop & 0x40) != 0;
}

bool acceptsOpus(const SdpCodec& c) {
  // "opus/48000" without a channel count leaves channels at 0 and does not match.
  return equalsNoCase(c.name, "opus") && c.clockRate == 48000 && c.channels == 2;
}

std::vector<InTrack> AnswerPlan::incoming() const {
  std::vector<InTrack> out;
  for (const auto& s : sections) {
    if (!s.accepted || (s.direction != Direction::SendRecv && s.direction != Direction::RecvOnly)) continue;
    // planAnswer puts the FID group first, so the front SSRC is the primary one when the offer
    // announced a group.
    out.push_back(InTrack{s.mid, s.kind, s.codec, s.remoteSsrcs.empty() ? 0u : s.remoteSsrcs.front()});
  }
  return out;
}

// Rejected sections need no test, because planAnswer leaves their SSRC list empty. If two sections
// announce the same SSRC, the lower index wins.
int AnswerPlan::sectionOfSsrc(std::uint32_t ssrc) const {
  for (std::size_t i = 0; i < sections.size(); ++i)
    for (auto s : sections[i].remoteSsrcs)
      if (s == ssrc) return static_cast<int>(i);
  return -1;
}

int AnswerPlan::sectionOfMid(std::string_view mid) const {
  // Rejected sections keep their mid for the answer, so the accepted flag must be tested here.
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].accepted && sections[i].mid == mid) return static_cast<int>(i);
  return -1;
}

wl::Result<AnswerPlan> planAnswer(const SdpOffer& offer) {
  // This exact count keeps the index into plan.sections in range, here and for offer.media in
  // writeAnswer.
  if (offer.media.size() != static_cast<std::size_t>(kOutTracks)) return unsupported();
  // The room is the DTLS server, so the offerer must be able to be the client (RFC 5763 §5).
  if (offer.setup != "actpass" && offer.setup != "active") return unsupported();
  AnswerPlan plan;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    SectionPlan& s = plan.sections[i];
    const bool video = i == 0;
    if (m.kind != (video ? "video" : "audio")) return unsupported();
    s.mid = m.mid;
    s.kind = video ? MediaKind::Video : MediaKind::Audio;
    if (m.protocol != kProtocol) return unsupported();

    // Holds the best codec so far. With 42e034 on payload type 102 followed by 42e01f on 106, 102
    // is taken first and then replaced by 106; with two 42e01f entries the earlier one stays.
    const SdpCodec* match = nullptr;
    for (const auto& c : m.codecs) {
      if (video ? !acceptsH264(c) : !acceptsOpus(c)) continue;
      // The exact profile the room announces comes first; any Constrained Baseline serves.
      if (!match || (video && equalsNoCase(fmtpValue(c.fmtp, "profile-level-id"), "42e01f") &&
                     !equalsNoCase(fmtpValue(match->fmtp, "profile-level-id"), "42e01f")))
        match = &c;
      // Audio takes the first fitting codec, while video must see the whole list in case the
      // preferred profile comes later.
      if (!video) break;
    }
    bool bundled = std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end();
    // Stands before the bundle and rtcp-mux checks, so a section that is turned down, or that the
    // offerer disabled with port 0, does not fail the whole offer for lacking them.
    if (!match || m.port == 0) {
      s.accepted = false;
      s.codec = m.kind + "/" + (m.codecs.empty() ? std::string() : m.codecs.front().name);
      s.direction = Direction::Inactive;
      continue;
    }
    // One transport for everything: every section we take must be bundled and multiplex RTCP.
    if (!bundled || !m.rtcpMux) return unsupported();
    s.accepted = true;
    s.payloadType = match->payloadType;
    s.codec = video ? "video/H264" : "audio/opus";
    // The room sends its track on every section; it receives only on the sections the layout
    // gives the participant to send on: its screen (0), microphone (1) and source audio (2).
    bool roomSends = offerReceives(m.direction);
    // A sendrecv offer on section 1 becomes SendRecv. On section 5 the index bars receiving, so
    // the same offer becomes SendOnly.
    bool roomReceives = offerSends(m.direction) && i <= 2;
    s.direction = roomSends && roomReceives ? Direction::SendRecv
                  : roomSends               ? Direction::SendOnly
                  : roomReceives            ? Direction::RecvOnly
                                            : Direction::Inactive;
    // An extension that was not offered leaves the id at 0, which writeAnswer takes as "write no
    // extmap line".
    if (const auto* e = m.extension(kMidUri)) s.midExtension = e->id;
    // Transport-wide sequence numbers only on the screen: the room reports on the presenter's
    // video, and a sequence space shared with unreported audio would read as loss.
    if (const auto* e = m.extension(kTransportCcUri); e && video) {
      s.twccExtension = e->id;
      s.twccFeedback = std::find(match->feedback.begin(), match->feedback.end(), "transport-cc") != match->feedback.end();
    }
    // The FID pair goes first to keep the primary SSRC in front, then the a=ssrc entries not yet
    // listed. A group of 11 and 22 with lines for 11, 22 and 33 gives 11, 22, 33.
    if (roomReceives) {
      for (auto id : m.fidGroup) s.remoteSsrcs.push_back(id);
      for (const auto& ss : m.ssrcs)
        if (std::find(s.remoteSsrcs.begin(), s.remoteSsrcs.end(), ss.ssrc) == s.remoteSsrcs.end())
          s.remoteSsrcs.push_back(ss.ssrc);
    }
  }
  // With no accepted section the answer would hold no ICE credentials, fingerprint or candidates.
  if (std::none_of(plan.sections.begin(), plan.sections.end(), [](const SectionPlan& s) { return s.accepted; }))
    return unsupported();
  return plan;
}

std::string trackId(OutTrack track) {
  int i = static_cast<int>(track);
  if (track == OutTrack::Screen) return "screen";
  if (track == OutTrack::SourceAudio) return "source-audio";
  // Microphone tracks are numbered from Mic0, so the one three places after it is "audio-3". The
  // two named tracks have returned before this point.
  return "audio-" + std::to_string(i - static_cast<int>(OutTrack::Mic0));
}

std::string writeAnswer(const SdpOffer& offer, const AnswerPlan& plan, const LocalDescription& local) {
  std::string out;
  out.reserve(8192);
  // Joins up to four pieces and ends the line with CRLF. The views may point at temporaries such
  // as a to_string result, which live until the call has returned.
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {}) {
    out.append(a).append(b).append(c).append(d).append("\r\n");
  };
  line("v=0");
  line("o=- ", std::to_string(local.sessionId), " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  std::string group = "a=group:BUNDLE";
  // Rejected sections stay out of the group, as they have no transport to share.
  for (const auto& s : plan.sections)
    if (s.accepted) group += " " + s.mid;
  line(group);
  line("a=msid-semantic: WMS");

  bool candidatesWritten = false;
  for (std::size_t i = 0; i < plan.sections.size(); ++i) {
    const SectionPlan& s = plan.sections[i];
    const SdpMedia& m = offer.media[i];
    const bool video = s.kind == MediaKind::Video;
    std::string kind = video ? "video" : "audio";
    // The section is still written, because an answer must have as many m= lines as the offer, in
    // the same order.
    if (!s.accepted) {
      // Rejected (RFC 8829 §5.3.1): port zero, the offer's first format, nothing else to say.
      line("m=", kind, " 0 ", m.protocol + " " + (m.formats.empty() ? std::string("0") : std::to_string(m.formats.front())));
      line("c=IN IP4 0.0.0.0");
      line("a=mid:", s.mid);
      line("a=inactive");
      continue;
    }
    std::string pt = std::to_string(s.payloadType);
    // Port 9 is a placeholder, as is the zero address below; the real addresses are in the
    // candidates. Only the matched payload type is listed.
    line("m=", kind, " 9 UDP/TLS/RTP/SAVPF ", pt);
    line("c=IN IP4 0.0.0.0");
    line("a=rtcp:9 IN IP4 0.0.0.0");
    line("a=ice-ufrag:", local.iceUfrag);
    line("a=ice-pwd:", local.icePwd);
    line("a=fingerprint:", local.fingerprint);
    line("a=setup:passive");
    line("a=mid:", s.mid);
    if (s.midExtension) line("a=extmap:", std::to_string(s.midExtension), " ", kMidUri);
    if (s.twccExtension) line("a=extmap:", std::to_string(s.twccExtension), " ", kTransportCcUri);
    line("a=", directionName(s.direction));
    const bool sends = s.direction == Direction::SendRecv || s.direction == Direction::SendOnly;
    std::string id = trackId(static_cast<OutTrack>(i));
    if (sends) line("a=msid:", id, " ", id);
    // Written without a test, since planAnswer accepts no section whose offer lacks rtcp-mux. The
    // rsize line below depends on the offer.
    line("a=rtcp-mux");
    if (m.rtcpRsize) line("a=rtcp-rsize");
    if (video) {
      line("a=rtpmap:", pt, " H264/90000");
      line("a=rtcp-fb:", pt, " goog-remb");
      // Needs both halves: the header extension that carries the sequence numbers and the codec's
      // own request for the feedback.
      if (s.twccExtension && s.twccFeedback) line("a=rtcp-fb:", pt, " transport-cc");
      line("a=rtcp-fb:", pt, " nack");
      line("a=rtcp-fb:", pt, " nack pli");
      line("a=fmtp:", pt, " ", kH264Fmtp);
    } else {
      line("a=rtpmap:", pt, " opus/48000/2");
      line("a=fmtp:", pt, " ", kOpusFmtp);
    }
    // Only sections the room sends on name an SSRC, and its msid must equal the a=msid line above.
    if (sends) {
      std::string ssrc = std::to_string(local.ssrcs[i]);
      line("a=ssrc:", ssrc, " cname:", local.cname);
      line("a=ssrc:", ssrc, " msid:", id + " " + id);
    }
    // Rejected sections never get this far, so if section 0 is rejected the candidates go to the
    // next accepted one.
    if (!candidatesWritten) {
      // With BUNDLE the transport's candidates belong to the first bundled section (RFC 8843 §7.1.3).
      for (const auto& c : local.candidates) line("a=", c);
      line("a=end-of-candidates");
      candidatesWritten = true;
    }
  }
  return out;
}

}  // namespace wl::sessions::media
