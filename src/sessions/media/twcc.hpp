// Transport-wide congestion control feedback for the packets a participant sends us
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 §3.1). Chromium raises a sender's rate only
// when it hears how its packets arrived; without feedback a presenter's screen stays near
// 300-480 kbit/s. The recorder keeps arrival times in a ring allocated once; recording a packet
// never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sessions/media/rtcp.hpp"

namespace wl::sessions::media {

class TwccRecorder {
 public:
  // Holds up to `window` packets not yet reported (rounded up to a power of two); older ones are
  // given up when the window overflows, as are packets that arrive after they were reported.
  explicit TwccRecorder(std::size_t window = 4096);

  // One packet with its transport-wide sequence number, arrived at `arrivalMicros` on a
  // monotonic clock. Reordered and duplicate packets are fine.
  void record(std::uint16_t transportSequence, std::int64_t arrivalMicros);

  bool pending() const { return pendingCount_ > 0; }

  // Appends one feedback message about the packets recorded since the last one to `out` and
  // forgets them. A message ends early (the rest waits for the next call) when it would not fit,
  // when a delta needs more than 16 bits, or at 0xFFFF packets. Returns false when nothing was
  // written: nothing pending, or not even a minimal message fits. Like Chromium's own, the
  // message is padded to 32 bits with the padding bit set, so it ends the compound: the writer is
  // sealed afterwards.
  bool write(RtcpWriter& out, std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

 private:
  static constexpr std::int64_t kNotReceived = INT64_MIN;
  std::int64_t& at(std::int64_t seq) { return arrivals_[static_cast<std::size_t>(seq) & mask_]; }

  std::size_t encodedSize(std::size_t count) const;  // chunks + deltas of the first count symbols

  std::vector<std::int64_t> arrivals_;
  std::vector<std::uint8_t> symbols_;  // scratch for write(): status symbols
  std::vector<std::int16_t> deltas_;   // scratch for write(): deltas of received packets
  std::size_t mask_;
  bool started_ = false;
  std::int64_t last_ = 0;    // highest unwrapped sequence recorded
  std::int64_t next_ = 0;    // first unwrapped sequence not yet reported
  std::size_t pendingCount_ = 0;
  std::uint8_t feedbackCount_ = 0;
  bool wroteAny_ = false;
};

}  // namespace wl::sessions::media
