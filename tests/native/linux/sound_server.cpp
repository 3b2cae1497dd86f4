/*
 * Runs a daemon from a generated startup script, waits through pactl until its sink is listed,
 * then runs a gst-launch pipeline into that sink and waits until it has an input. PULSE_SERVER
 * enters this process's environment only after both waits succeed. A failing step stores its
 * message in error_ and returns, which is what ok() reports; children already started are left to
 * the destructor.
 */
#include "native/linux/sound_server.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/app_process.hpp"
#include "support/sandbox.hpp"

namespace wl::test {

SoundServer::SoundServer(const std::string& folder, int frequency) {
  std::string pulse = findOnPath("pulseaudio"), gst = findOnPath("gst-launch-1.0"), pactl = findOnPath("pactl");
  if (pulse.empty() || gst.empty() || pactl.empty()) {
    error_ = "pulseaudio, pactl or gst-launch-1.0 is not installed (scripts/install-deps)";
    return;
  }
  std::string server = "unix:" + folder + "/native";
  {
    // The inner scope closes the stream, so the whole script is written out before the daemon
    // reads it.
    std::ofstream script(folder + "/default.pa");
    script << "load-module module-native-protocol-unix socket=" << folder << "/native auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=tone rate=48000 channels=2\n"
           << "set-default-sink tone\n";
  }
  // Its state, cookie and runtime files stay in the folder, never in the user's home.
  std::vector<std::string> env = currentEnvironment();
  for (const char* v : {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_RUNTIME_PATH=", "PULSE_STATE_PATH="})
    env.push_back(std::string(v) + folder);
  ProcessOptions d;
  // -n skips the default script, so only the -F file is loaded. Without daemonizing, the spawned
  // child stays the server itself, and the idle time of -1 keeps it up while no client is
  // connected.
  d.args = {pulse, "-n", "-F", folder + "/default.pa", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--log-target=stderr"};
  d.environment = env;
  d.captureOutput = false;
  auto started = Process::spawn(d);
  if (!started) {
    error_ = started.error().message;
    return;
  }
  daemon_ = std::move(*started);
  bool sink = waitFor([&] {
    auto r = runCaptured({pactl, "-s", server, "list", "short", "sinks"}, std::chrono::seconds(5));
    return r && r->output.find("tone") != std::string::npos;
  });
  if (!sink) {
    error_ = "the sound server did not come up with its null sink";
    return;
  }
  ProcessOptions p;
  // The server is named explicitly because PULSE_SERVER is not set yet.
  p.args = {gst, "-q", "audiotestsrc", "is-live=true", "volume=0.5", "freq=" + std::to_string(frequency), "!",
            "audio/x-raw,rate=48000,channels=2", "!", "pulsesink", "server=" + server, "device=tone"};
  p.captureOutput = false;
  auto player = Process::spawn(p);
  if (!player) {
    error_ = player.error().message;
    return;
  }
  player_ = std::move(*player);
  // Playing once the sink's monitor has a stream going into it.
  if (!waitFor([&] {
        auto r = runCaptured({pactl, "-s", server, "list", "short", "sink-inputs"}, std::chrono::seconds(5));
        return r && !r->output.empty();
      })) {
    error_ = "the tone never reached the sound server";
    return;
  }
  setenv("PULSE_SERVER", server.c_str(), 1);
}

SoundServer::~SoundServer() {
  unsetenv("PULSE_SERVER");
  endChild(player_);
  endChild(daemon_);
}

}  // namespace wl::test
