// The logic's side of the boundary as the desktop tests play it: the callbacks record what the
// front end sent and answer what the test chose.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace wl::test {

struct Decision {
  std::string room, member;
  int allow = 0;
};

struct Status {
  std::string room;
  int active = 0;
  std::string message;
};

struct FakeLogic {
  std::mutex mu;
  std::vector<Decision> decisions;
  std::vector<Status> statuses;
  std::vector<std::vector<unsigned char>> video;
  std::vector<unsigned> videoSamples;
  std::size_t audioBytes = 0;
  std::vector<float> audio;  // the first ten seconds of interleaved stereo samples
  int decideResult = 1;
  std::atomic<int> allowed{1};

  void reset() {
    std::lock_guard lock(mu);
    decisions.clear();
    statuses.clear();
    video.clear();
    videoSamples.clear();
    audioBytes = 0;
    audio.clear();
    decideResult = 1;
    allowed = 1;
  }
  std::vector<Decision> decided() {
    std::lock_guard lock(mu);
    return decisions;
  }
};

FakeLogic& logic();

}  // namespace wl::test
