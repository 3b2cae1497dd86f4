/*
 * Runs the SDP code on text alone: a synthetic ten-section browser offer goes through parseOffer,
 * the result through planAnswer, and offer, plan and local transport data through writeAnswer,
 * whose output is read back with parseOffer so that it can be checked field by field. Tests that
 * need another offer change one part of the text before it is joined, so a case stays close to the
 * offer known to be accepted. A refusal can come from the reader or from the planner, and the
 * refusal table records which. The codec predicates and track names are checked directly, without
 * an offer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sessions/media/sdp.hpp"

namespace wl::sessions::media {
namespace {

// An offer shaped like the session page's in Chromium: one video section (several H.264 profiles
// on payload types of Chromium's choosing, VP8, RTX), then nine audio sections; the first three
// send. `edit` changes the text of section i (or of the session part, i = -1) before it is joined.
std::string chromiumOffer(const std::function<void(int, std::string&)>& edit = {}) {
  // The BUNDLE group has to list the same mids that the loop below writes as a=mid:0 to a=mid:9.
  // The "not bundled" case edits this line, so its text is matched elsewhere.
  std::string session =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1 2 3 4 5 6 7 8 9\r\n"
      "a=extmap-allow-mixed\r\n"
      "a=msid-semantic: WMS stream\r\n";
  // The edit has to come before the copy into `out`; a later one would change `session` alone and
  // never reach the joined text.
  if (edit) edit(-1, session);
  std::string out = session;
  // Each section repeats the same credentials and fingerprint. Taking them out of one section
  // therefore leaves nine copies, which is why RefusesOffers has `everywhere`.
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Ab3x\r\n"
      "a=ice-pwd:PwdPwdPwdPwdPwdPwdPwdPwd\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
      "a=setup:actpass\r\n";
  for (int i = 0; i < 10; ++i) {
    std::string m;
    if (i == 0) {
      // Payload type 107 is the one H.264 entry here with packetization mode 1 and profile 42e01f;
      // the others each miss on one point, so a wrong choice shows up as a wrong number.
      // Retransmission formats point back through apt: 125 repeats 107, 103 repeats 102. SSRC 1111
      // carries the picture and 2222, second in the FID group, its retransmissions.
      m = "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 106 107 127 125\r\n" + transport +
          "a=mid:0\r\n"
          "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
          "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
          "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
          "a=sendrecv\r\n"
          "a=msid:stream video-track\r\n"
          "a=rtcp-mux\r\n"
          "a=rtcp-rsize\r\n"
          "a=rtpmap:96 VP8/90000\r\n"
          "a=rtcp-fb:96 goog-remb\r\n"
          "a=rtcp-fb:96 transport-cc\r\n"
          "a=rtpmap:97 rtx/90000\r\n"
          "a=fmtp:97 apt=96\r\n"
          "a=rtpmap:102 H264/90000\r\n"
          "a=rtcp-fb:102 goog-remb\r\n"
          "a=rtcp-fb:102 transport-cc\r\n"
          "a=rtcp-fb:102 nack\r\n"
          "a=rtcp-fb:102 nack pli\r\n"
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
          "a=rtpmap:103 rtx/90000\r\n"
          "a=fmtp:103 apt=102\r\n"
          "a=rtpmap:106 H264/90000\r\n"
          "a=rtcp-fb:106 goog-remb\r\n"
          "a=rtcp-fb:106 transport-cc\r\n"
          "a=rtcp-fb:106 nack\r\n"
          "a=rtcp-fb:106 nack pli\r\n"
          "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
          "a=rtpmap:107 H264/90000\r\n"
          "a=rtcp-fb:107 goog-remb\r\n"
          "a=rtcp-fb:107 transport-cc\r\n"
          "a=rtcp-fb:107 nack\r\n"
          "a=rtcp-fb:107 nack pli\r\n"
          "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
          "a=rtpmap:127 H264/90000\r\n"
          "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
          "a=rtpmap:125 rtx/90000\r\n"
          "a=fmtp:125 apt=107\r\n"
          "a=ssrc-group:FID 1111 2222\r\n"
          "a=ssrc:1111 cname:abcdEFGH\r\n"
          "a=ssrc:1111 msid:stream video-track\r\n"
          "a=ssrc:2222 cname:abcdEFGH\r\n"
          "a=ssrc:2222 msid:stream video-track\r\n";
    } else {
      // Sections 1 and 2 are sendrecv and carry an msid and an SSRC of 3000 + i, so section 2
      // sends on 3002. Sections 3 to 9 are recvonly and have neither.
      m = "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n" + transport + "a=mid:" + std::to_string(i) +
          "\r\n"
          "a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
          "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
          "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n" +
          std::string(i <= 2 ? "a=sendrecv\r\n" : "a=recvonly\r\n") + "a=rtcp-mux\r\n" +
          (i <= 2 ? "a=msid:stream audio-track-" + std::to_string(i) + "\r\n" : std::string()) +
          "a=rtpmap:111 opus/48000/2\r\n"
          "a=rtcp-fb:111 transport-cc\r\n"
          "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
          "a=rtpmap:63 red/48000/2\r\n"
          "a=fmtp:63 111/111\r\n"
          "a=rtpmap:9 G722/8000\r\n"
          "a=rtpmap:0 PCMU/8000\r\n"
          "a=rtpmap:8 PCMA/8000\r\n"
          "a=rtpmap:13 CN/8000\r\n"
          "a=rtpmap:110 telephone-event/48000\r\n"
          "a=rtpmap:126 telephone-event/8000\r\n";
      if (i <= 2) m += "a=ssrc:" + std::to_string(3000 + i) + " cname:abcdEFGH\r\n";
    }
    // The edit sees one complete section and may do anything to it: clearing the string drops the
    // section, and appending a second m= line to it adds one. The BUNDLE line was joined earlier
    // and does not follow such changes.
    if (edit) edit(i, m);
    out += m;
  }
  return out;
}

// Changes the first match only. A missing `from` is a test failure, so a case whose text no longer
// matches the offer above is reported instead of running on an unedited offer. ASSERT_NE returns
// from this function alone; the calling test goes on.
void replace(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

LocalDescription local() {
  LocalDescription l;
  l.iceUfrag = "room";
  l.icePwd = "roompasswordroompassword";
  l.fingerprint = "sha-256 AA:BB";
  l.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
                  "candidate:2 1 UDP 1015363327 198.51.100.7 40001 typ relay raddr 0.0.0.0 rport 0"};
  l.cname = "wayloft";
  for (int i = 0; i < kOutTracks; ++i) l.ssrcs[static_cast<std::size_t>(i)] = 5000u + static_cast<std::uint32_t>(i);
  return l;
}

// The credentials, setup role and fingerprint are expected on the offer itself, although the text
// has them only inside the media sections: the reader lifts them out of there.
TEST(Sdp, ReadsChromiumsOffer) {
  auto offer = parseOffer(chromiumOffer());
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->bundle.size(), 10u);
  EXPECT_EQ(offer->iceUfrag, "Ab3x");
  EXPECT_EQ(offer->icePwd, "PwdPwdPwdPwdPwdPwdPwdPwd");
  EXPECT_EQ(offer->setup, "actpass");
  EXPECT_TRUE(offer->fingerprint.starts_with("sha-256 01:23"));
  ASSERT_EQ(offer->media.size(), 10u);
  const SdpMedia& v = offer->media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.formats, (std::vector<int>{96, 97, 102, 103, 106, 107, 127, 125}));
  // Codecs are looked up by payload type, not by position, and the result is a pointer that is
  // null when there is none, hence the ASSERT before it is used. The fmtp text is kept exactly as
  // written, and "nack pli" stays one feedback entry, separate from "nack".
  const SdpCodec* h = v.codec(107);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "H264");
  EXPECT_EQ(h->clockRate, 90000);
  EXPECT_EQ(h->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h->feedback, (std::vector<std::string>{"goog-remb", "transport-cc", "nack", "nack pli"}));
  EXPECT_EQ(v.fidGroup, (std::vector<std::uint32_t>{1111, 2222}));
  // The section has four a=ssrc lines, two for each SSRC (cname and msid). They are merged into
  // one entry per SSRC, so the count is 2 and not 4.
  ASSERT_EQ(v.ssrcs.size(), 2u);
  EXPECT_EQ(v.ssrcs[0].cname, "abcdEFGH");
  ASSERT_TRUE(v.extension(kTransportCcUri));
  EXPECT_EQ(v.extension(kTransportCcUri)->id, 3);
  EXPECT_TRUE(v.rtcpMux);
  EXPECT_TRUE(v.rtcpRsize);
  const SdpMedia& a = offer->media[4];
  EXPECT_EQ(a.mid, "4");
  EXPECT_EQ(a.direction, Direction::RecvOnly);
  EXPECT_EQ(a.codec(111)->channels, 2);
  // Payload type 0 is a real format (PCMU), so the lookup must not treat zero as "not found".
  EXPECT_EQ(a.codec(0)->name, "PCMU");
}

TEST(Sdp, ReadsCandidatesAndBareLineFeeds) {
  // A page that waited for gathering sends its candidates in the offer (no trickle); some writers
  // end lines with a line feed alone.
  std::string text = chromiumOffer([](int i, std::string& s) {
    // The stored candidate starts at "candidate:", without the "a=" prefix, and
    // a=end-of-candidates must not be counted as a second one.
    if (i == 0) s += "a=candidate:842163049 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 0.0.0.0 rport 0 generation 0\r\n"
                     "a=end-of-candidates\r\n";
  });
  std::string bare;
  for (char c : text)
    if (c != '\r') bare += c;
  // Both texts must give identical values. A carriage return left at the end of a line would break
  // the exact comparisons of the fmtp and the password, and a reader that split on CR LF only
  // would not find the lines of `bare` at all.
  for (const std::string* t : {&text, &bare}) {
    auto offer = parseOffer(*t);
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->media[0].candidates.size(), 1u);
    EXPECT_EQ(offer->media[0].candidates[0],
              "candidate:842163049 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 0.0.0.0 rport 0 generation 0");
    EXPECT_EQ(offer->media[0].codec(107)->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    EXPECT_EQ(offer->icePwd, "PwdPwdPwdPwdPwdPwdPwdPwd");
    EXPECT_TRUE(planAnswer(*offer));
  }
}

TEST(Sdp, PlansTheTenSections) {
  auto offer = parseOffer(chromiumOffer());
  ASSERT_TRUE(offer);
  auto plan = planAnswer(*offer);
  ASSERT_TRUE(plan) << plan.error().message;
  const SectionPlan& v = plan->sections[0];
  EXPECT_TRUE(v.accepted);
  // 102 is Baseline (not Constrained), 106 is packetization mode 0, 127 is Main: 107 it is.
  EXPECT_EQ(v.payloadType, 107);
  EXPECT_EQ(v.codec, "video/H264");
  EXPECT_EQ(v.direction, Direction::SendRecv);
  // Extension ids are taken over from the offer, where mid is 4 and the transport-wide extension
  // is 3; the answer has to use the offerer's numbers.
  EXPECT_EQ(v.midExtension, 4);
  EXPECT_EQ(v.twccExtension, 3);
  EXPECT_TRUE(v.twccFeedback);
  EXPECT_EQ(v.remoteSsrcs, (std::vector<std::uint32_t>{1111, 2222}));
  for (std::size_t i = 1; i < 10; ++i) {
    SCOPED_TRACE(i);
    const SectionPlan& s = plan->sections[i];
    EXPECT_TRUE(s.accepted);
    EXPECT_EQ(s.payloadType, 111);
    EXPECT_EQ(s.codec, "audio/opus");
    // The plan is written from the room's side, so the offer's recvonly on sections 3 to 9 turns
    // into SendOnly here.
    EXPECT_EQ(s.direction, i <= 2 ? Direction::SendRecv : Direction::SendOnly);
    EXPECT_EQ(s.twccExtension, 0);  // transport-wide numbers only on the screen
    EXPECT_EQ(s.midExtension, 4);
  }
  // Only sections the room receives on are listed: 0, 1 and 2 of the ten. Each gives its primary
  // SSRC, so the screen appears as 1111 and its retransmission SSRC 2222 is not reported as a
  // track.
  auto in = plan->incoming();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].mid, "0");
  EXPECT_EQ(in[0].kind, MediaKind::Video);
  EXPECT_EQ(in[0].codec, "video/H264");
  EXPECT_EQ(in[0].ssrc, 1111u);
  EXPECT_EQ(in[2].mid, "2");
  EXPECT_EQ(in[2].ssrc, 3002u);
  EXPECT_EQ(plan->sectionOfSsrc(2222), 0);  // the retransmission SSRC belongs to the screen
  EXPECT_EQ(plan->sectionOfSsrc(3001), 1);
  // "Not found" is -1 because 0 is a valid result, the index of the screen section.
  EXPECT_EQ(plan->sectionOfSsrc(42), -1);
  EXPECT_EQ(plan->sectionOfMid("9"), 9);
  EXPECT_EQ(plan->sectionOfMid("x"), -1);
}

TEST(Sdp, AnswerReadsBackAsSdp) {
  auto offer = parseOffer(chromiumOffer());
  auto plan = planAnswer(*offer);
  std::string text = writeAnswer(*offer, *plan, local());
  // Reading the answer back also puts it through the reader's own checks, such as a valid mid in
  // each section and the presence of a fingerprint and an ICE password.
  auto answer = parseOffer(text);  // our own reader, which also reads answers
  ASSERT_TRUE(answer) << text;
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(answer->iceUfrag, "room");
  // The offer said actpass, which leaves the choice to the answerer. With passive the room waits
  // and the browser starts the DTLS handshake.
  EXPECT_EQ(answer->setup, "passive");
  EXPECT_EQ(answer->fingerprint, "sha-256 AA:BB");
  ASSERT_EQ(answer->media.size(), 10u);
  // Section i carries outgoing track i, so the order of this list is fixed: the screen, eight
  // microphones, then the source audio.
  const char* ids[] = {"screen", "audio-0", "audio-1", "audio-2", "audio-3", "audio-4", "audio-5", "audio-6", "audio-7",
                       "source-audio"};
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const SdpMedia& m = answer->media[i];
    EXPECT_EQ(m.mid, std::to_string(i));
    // Port 9 is the usual placeholder when ICE finds the real address. It must not be 0, which in
    // SDP means that the section is refused.
    EXPECT_EQ(m.port, 9);
    // The offer lists eight payload types per section; the answer keeps just the chosen one.
    EXPECT_EQ(m.formats, (std::vector<int>{i == 0 ? 107 : 111}));
    EXPECT_TRUE(m.rtcpMux);
    EXPECT_EQ(m.rtcpRsize, i == 0);  // only where the offer asked for it
    EXPECT_EQ(m.msid, std::string(ids[i]) + " " + ids[i]);
    // One SSRC per section, also for the screen: the room announces no retransmission stream,
    // although the offer had a pair.
    ASSERT_EQ(m.ssrcs.size(), 1u);
    EXPECT_EQ(m.ssrcs[0].ssrc, 5000u + i);
    EXPECT_EQ(m.ssrcs[0].cname, "wayloft");
    EXPECT_EQ(m.direction, i <= 2 ? Direction::SendRecv : Direction::SendOnly);
    ASSERT_TRUE(m.extension(kMidUri));
    EXPECT_EQ(m.extension(kMidUri)->id, 4);
    EXPECT_EQ(m.extension(kTransportCcUri) != nullptr, i == 0);
    EXPECT_EQ(m.candidates.size(), i == 0 ? 2u : 0u);  // once, in the first bundled section
  }
  const SdpCodec* h = answer->media[0].codec(107);
  EXPECT_EQ(h->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h->feedback, (std::vector<std::string>{"goog-remb", "transport-cc", "nack", "nack pli"}));
  const SdpCodec* o = answer->media[5].codec(111);
  EXPECT_EQ(o->name, "opus");
  EXPECT_EQ(o->channels, 2);
  EXPECT_EQ(o->fmtp, "minptime=10;useinbandfec=1");
  // The offer has transport-cc feedback for Opus, but the plan uses transport-wide numbers on the
  // screen only, so the audio answer must not promise that feedback.
  EXPECT_TRUE(o->feedback.empty());
  EXPECT_NE(text.find("a=end-of-candidates\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST(Sdp, VideoWithoutH264IsRejectedAndAudioStillWorks) {
  // A browser that offers VP8 only.
  auto offer = parseOffer(chromiumOffer([](int i, std::string& s) {
    if (i != 0) return;
    // The whole section is replaced but keeps mid 0, the credentials and rtcp-mux. It still parses
    // and still belongs to the BUNDLE group, which leaves the codec as the thing to refuse.
    s = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Ab3x\r\na=ice-pwd:PwdPwdPwdPwdPwdPwdPwdPwd\r\n"
        "a=fingerprint:sha-256 01:23\r\na=setup:actpass\r\n"
        "a=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
        "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
        "a=ssrc:1111 cname:x\r\n";
  }));
  ASSERT_TRUE(offer);
  auto plan = planAnswer(*offer);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->sections[0].accepted);
  // A rejected section still names a codec, here that of payload type 96.
  EXPECT_EQ(plan->sections[0].codec, "video/VP8");
  EXPECT_TRUE(plan->sections[1].accepted);
  auto in = plan->incoming();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].mid, "1");
  EXPECT_EQ(plan->sectionOfSsrc(1111), -1);  // nothing from the rejected section is taken

  auto answer = parseOffer(writeAnswer(*offer, *plan, local()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bundle.front(), "1");  // the rejected section leaves the group
  EXPECT_EQ(answer->bundle.size(), 9u);
  // The refused section stays in the answer with port 0 instead of being left out, because offer
  // and answer sections are matched by position; without it, section 1 would be read as the answer
  // to section 0.
  EXPECT_EQ(answer->media[0].port, 0);
  EXPECT_EQ(answer->media[0].direction, Direction::Inactive);
  EXPECT_TRUE(answer->media[0].ssrcs.empty());
  EXPECT_EQ(answer->media[1].candidates.size(), 2u);  // candidates move to the first bundled one
}

TEST(Sdp, DirectionsFollowTheOffer) {
  struct Case {
    int section;
    const char* offered;
    Direction answered;
  };
  // The answer mirrors the offer, limited by what the room takes. Section 4 shows the limit:
  // sendrecv alone would allow SendRecv, but the room only sends there, so SendOnly is expected.
  const Case cases[] = {
      {0, "a=recvonly", Direction::SendOnly},  // a viewer that does not present
      {0, "a=sendonly", Direction::RecvOnly},
      {1, "a=inactive", Direction::Inactive},
      {4, "a=sendrecv", Direction::SendOnly},  // the room takes nothing on sections 3 to 9
      {9, "a=inactive", Direction::Inactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.section) + " " + c.offered);
    auto offer = parseOffer(chromiumOffer([&](int i, std::string& s) {
      if (i != c.section) return;
      // A section holds one of the two lines, sendrecv in 0 to 2 and recvonly in 3 to 9, so both
      // are tried. When the first pass has just written a=recvonly, the second finds it and
      // replaces it with itself, which changes nothing.
      for (const char* d : {"a=sendrecv\r\n", "a=recvonly\r\n"})
        if (auto at = s.find(d); at != std::string::npos) s.replace(at, std::string(d).size(), std::string(c.offered) + "\r\n");
    }));
    ASSERT_TRUE(offer);
    auto plan = planAnswer(*offer);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sections[static_cast<std::size_t>(c.section)].direction, c.answered);
  }
}

TEST(Sdp, RefusesOffers) {
  using Edit = std::function<void(int, std::string&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool parses;  // refused by planAnswer rather than parseOffer
  };
  auto dropSection = [](int which) { return [which](int i, std::string& s) { if (i == which) s.clear(); }; };
  // The returned function copies `which`, `from` and `to`. It runs long after this helper has
  // returned, so references to the parameters would dangle.
  auto inSection = [](int which, std::string from, std::string to) {
    return [=](int i, std::string& s) { if (i == which) replace(s, from, to); };
  };
  // Skips the session part and sections without the text, since replace() would report a failure
  // there. Renaming an attribute to "x-..." keeps the line well formed but takes away its meaning.
  auto everywhere = [](std::string from, std::string to) {
    return [=](int i, std::string& s) { if (i >= 0 && s.find(from) != std::string::npos) replace(s, from, to); };
  };
  // Rows marked true parse and must then be refused by the planner. The eleventh section copies
  // the m= line and transport of section 9 and gets its own mid, 10, since a repeated mid would
  // already fail in the reader. "not bundled" removes mid 5 from the group while section 5 itself
  // remains.
  const Case cases[] = {
      {"nine sections", dropSection(9), true},
      {"eleven sections", [](int i, std::string& s) { if (i == 9) s += s.substr(0, s.find("a=mid:")) + "a=mid:10\r\n"; }, true},
      {"no mid", inSection(3, "a=mid:3\r\n", ""), false},
      {"duplicate mid", inSection(3, "a=mid:3\r\n", "a=mid:2\r\n"), false},
      {"mid with a space", inSection(3, "a=mid:3\r\n", "a=mid:3 4\r\n"), false},
      {"mid too long", inSection(3, "a=mid:3\r\n", "a=mid:" + std::string(17, 'm') + "\r\n"), false},
      {"no fingerprint", everywhere("a=fingerprint:", "a=x-fingerprint:"), false},
      {"no ICE password", everywhere("a=ice-pwd:", "a=x-ice-pwd:"), false},
      {"setup passive", everywhere("a=setup:actpass", "a=setup:passive"), true},
      {"audio first", inSection(0, "m=video", "m=audio"), true},
      {"no rtcp-mux", inSection(1, "a=rtcp-mux\r\n", ""), true},
      {"not bundled", [](int i, std::string& s) { if (i == -1) replace(s, " 5 6", " 6"); }, true},
      {"plain RTP profile", inSection(2, "UDP/TLS/RTP/SAVPF", "RTP/AVP"), true},
      {"bad rtpmap", inSection(1, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus"), false},
      {"bad payload number", inSection(1, "a=fmtp:111", "a=fmtp:1x1"), false},
      {"not SDP", [](int i, std::string& s) { if (i == -1) s = "hello\r\n"; }, false},
      {"no version first", [](int i, std::string& s) { if (i == -1) replace(s, "v=0\r\n", ""); }, false},
      {"no codec the room takes", [](int i, std::string& s) {
         // This text matches payload type 107 alone: 106 already has mode 0 and 102 has another
         // profile. After the edit no H.264 entry is left that the room takes.
         if (i == 0) replace(s, "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=0;profile-level-id=42e01f");
         // Mono Opus is refused in each audio section. One rejected section is tolerated, as the
         // VP8 test shows; with all ten rejected the whole offer has to fail.
         if (i > 0) replace(s, "opus/48000/2", "opus/48000/1");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parseOffer(chromiumOffer(c.edit));
    // The branch below relies on this result, so a mismatch ends the test at once and later rows
    // do not run.
    ASSERT_EQ(offer.ok(), c.parses) << (offer.ok() ? "" : offer.error().message);
    if (offer) {
      auto plan = planAnswer(*offer);
      ASSERT_FALSE(plan);
      // Both stages report the same message and status, so the caller sees one kind of refusal
      // whichever stage made it.
      EXPECT_EQ(plan.error().message, "Unsupported media offer");
      EXPECT_EQ(plan.error().status, 400);
    } else {
      EXPECT_EQ(offer.error().message, "Unsupported media offer");
      EXPECT_EQ(offer.error().status, 400);
    }
  }
}

TEST(Sdp, MatchesCodecs) {
  struct Case {
    const char* name;
    int clock;
    int channels;
    const char* fmtp;
    bool h264, opus;
  };
  // profile-level-id is three hex bytes: profile, constraint flags, level. 42e01f is Baseline
  // (0x42) with flags 0xe0 and level 3.1 (0x1f = 31). The bit that makes it Constrained Baseline
  // is 0x40 in the middle byte: e0 and c0 have it, 00 does not. 0x34 is 52, level 5.2. A value of
  // four digits or with non-hex digits is refused, not read in part.
  const Case cases[] = {
      {"H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", true, false},
      {"h264", 90000, 0, "profile-level-id=42E01F;packetization-mode=1", true, false},  // any case, any order
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=42e034", true, false},  // level 5.2: asymmetry
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=42c01f", true, false},  // constraint_set0 too
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f", false, false},  // Baseline
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=4d001f", false, false},  // Main
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=640c1f", false, false},  // High
      {"H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", false, false},
      {"H264", 90000, 0, "profile-level-id=42e01f", false, false},  // mode 0 by default
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=42e0", false, false},
      {"H264", 90000, 0, "packetization-mode=1;profile-level-id=zze01f", false, false},
      {"H264", 48000, 0, "packetization-mode=1;profile-level-id=42e01f", false, false},
      {"opus", 48000, 2, "minptime=10;useinbandfec=1", false, true},
      {"OPUS", 48000, 2, "", false, true},
      {"opus", 48000, 1, "", false, false},
      {"opus", 16000, 2, "", false, false},
      {"red", 48000, 2, "111/111", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.fmtp);
    // The payload type is 100 in each row, so it cannot explain a difference between rows.
    SdpCodec codec{100, c.name, c.clock, c.channels, c.fmtp, {}};
    // Both predicates run on each row, so an H.264 row also proves that Opus matching turns it
    // down, and the reverse.
    EXPECT_EQ(acceptsH264(codec), c.h264);
    EXPECT_EQ(acceptsOpus(codec), c.opus);
  }
}

TEST(Sdp, TrackIds) {
  // These strings are visible to the page: the answer writes them as stream and track id in each
  // section's msid. Microphones count from 0 to 7.
  EXPECT_EQ(trackId(OutTrack::Screen), "screen");
  EXPECT_EQ(trackId(micTrack(0)), "audio-0");
  EXPECT_EQ(trackId(micTrack(7)), "audio-7");
  EXPECT_EQ(trackId(OutTrack::SourceAudio), "source-audio");
}

}  // namespace
}  // namespace wl::sessions::media
