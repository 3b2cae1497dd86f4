// Offers as the room's answerer reads them: parseOffer, planAnswer, writeAnswer, and the answer
// read back by the same reader.
#include <algorithm>

#include "sessions/media/sdp.hpp"
#include "support.hpp"

// Takes the input through offer, plan and written answer, holding each stage against the one
// before. Parsing and planning may both refuse, with the same message and status, and a refusal
// ends the run. An index stands for the same section in offer, plan and answer, so the loops
// compare them by position. The answer goes back through parseOffer and so has to satisfy the same
// reader as an offer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl::sessions::media;
  using wl::fuzz::check;
  constexpr std::size_t kSections = wl::sessions::kOutTracks;
  auto offer = parseOffer(wl::fuzz::asText(data, size));
  if (!offer) {
    check(offer.error().message == "Unsupported media offer" && offer.error().status == 400, "one refusal");
    return 0;
  }
  check(!offer->media.empty() && !offer->iceUfrag.empty() && !offer->fingerprint.empty(), "accepted offers are whole");
  auto plan = planAnswer(*offer);
  if (!plan) {
    check(plan.error().message == "Unsupported media offer" && plan.error().status == 400, "one refusal");
    return 0;
  }
  // Checked before the loops, which index the offer's media by the plan's section numbers.
  check(offer->media.size() == kSections, "a plan has the ten sections");
  for (std::size_t i = 0; i < plan->sections.size(); ++i) {
    const SectionPlan& s = plan->sections[i];
    check(s.mid == offer->media[i].mid, "sections keep their mids");
    if (!s.accepted) continue;
    // The lookup is in the offer's own section, so a null result means the plan chose a payload
    // type that was not offered there. Section 0 has to be H264 and the others Opus.
    const SdpCodec* c = offer->media[i].codec(s.payloadType);
    check(c && (i == 0 ? acceptsH264(*c) : acceptsOpus(*c)), "the payload type is the offer's, of a codec we take");
  }
  for (const auto& t : plan->incoming()) check(plan->sectionOfMid(t.mid) >= 0, "incoming tracks are of accepted sections");

  // Fixed values, so the written answer varies only with the offer and its plan.
  LocalDescription local;
  local.iceUfrag = "ufrag";
  local.icePwd = "passwordpasswordpassword";
  local.fingerprint = "sha-256 00:11";
  local.candidates = {"candidate:1 1 UDP 1 127.0.0.1 9 typ host"};
  local.cname = "c";
  std::string text = writeAnswer(*offer, *plan, local);
  auto answer = parseOffer(text);
  check(answer.ok(), "the answer reads back");
  check(answer->media.size() == kSections, "the answer has the ten sections");
  for (std::size_t i = 0; i < kSections; ++i) {
    const SdpMedia& m = answer->media[i];
    check(m.mid == plan->sections[i].mid, "the answer keeps the offer's mids");
    bool bundled = std::find(answer->bundle.begin(), answer->bundle.end(), m.mid) != answer->bundle.end();
    // Equality tests both directions: an accepted section missing from the bundle fails, and so
    // does a rejected one listed in it.
    check(bundled == plan->sections[i].accepted, "exactly the accepted sections are bundled");
    check((m.port == 0) != plan->sections[i].accepted, "rejected sections have port zero");
  }
  check(answer->setup == "passive", "the room is the DTLS server");
  return 0;
}
