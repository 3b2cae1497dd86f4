// Small media files made by Debian's ffmpeg from lavfi test sources, and stand-in tools (shell
// scripts) that crash, hang, record their arguments or change the source on the way.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "sharing/shared_file.hpp"
#include "support/sandbox.hpp"

namespace wl::sharing::test {

inline constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
inline constexpr const char* kFFprobe = "/usr/bin/ffprobe";

// Runs ffmpeg with `args` (inputs and options) writing box/name; returns the path.
inline std::string makeMedia(const wl::test::Sandbox& box, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> cmd{kFFmpeg, "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(box.file(name));
  auto run = runCaptured(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(run && run->status.success()) << name << ": " << (run ? run->output : run.error().message);
  return box.file(name);
}

// A test picture of w x h for `seconds`, with a tone unless `audio` is empty; H.264 in the
// container the name's extension picks.
inline std::string makeVideo(const wl::test::Sandbox& box, const std::string& name, int w, int h, int seconds,
                             const std::string& audio = "aac", std::vector<std::string> extra = {}) {
  std::string d = std::to_string(seconds);
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + d};
  if (!audio.empty()) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + d, "-c:a", audio});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), extra.begin(), extra.end());
  return makeMedia(box, name, args);
}

// An executable shell script.
inline std::string script(const wl::test::Sandbox& box, const std::string& name, const std::string& body) {
  return box.write(name, "#!/bin/sh\n" + body, 0755);
}

inline std::vector<SharedFile> stage(const std::vector<std::string>& paths) {
  auto draft = stageFiles(paths, true);
  EXPECT_TRUE(draft && *draft) << (draft ? "" : draft.error().message);
  return draft && *draft ? (*draft)->files : std::vector<SharedFile>{};
}

}  // namespace wl::sharing::test
