/*
 * Polls a running connector over HTTP and turns the answers into the tunnel's status and a bounded
 * list of samples. Each round of the loop waits on the ConnectorRun, asks /ready, then streams
 * /metrics through parseMetrics. Tunnel fields are touched under mu_, which is released during the
 * requests so a slow answer does not block the Manager. After a stop request the same loop becomes
 * the timer that kills the connector.
 */
#include "tunnels/monitor.hpp"

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/process.hpp"
#include "core/time.hpp"
#include "http/curl.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/run.hpp"

namespace wl::tunnels {

namespace {
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxMetricsBody = 2 * 1024 * 1024;
constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);
// How long a connector may take to end after the interrupt before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(4);

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
// JSON has no infinity: a value that would overflow a sum is left out, like an infinite one.
void addFinite(double& sum, double value) {
  if (std::isfinite(sum + value)) sum += value;
}
}  // namespace

Sample parseMetrics(std::string_view text) {
  Sample s;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() > kMaxLine) break;  // a line this long ends the reading with what was summed
    if (line.starts_with("#")) continue;
    // First two fields separated by white space.
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t nameStart = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    std::string_view first = line.substr(nameStart, i - nameStart);
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t valueStart = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    std::string_view second = line.substr(valueStart, i - valueStart);
    if (first.empty() || second.empty()) continue;
    // Labels are dropped, so series of one name add up: values 3 and 4 under different labels give
    // 7. Without a brace, find returns npos and the whole field is the name.
    std::string_view name = first.substr(0, first.find('{'));
    std::string valueText(second);
    char* end = nullptr;
    double value = std::strtod(valueText.c_str(), &end);
    // The number must fill the field, so "12abc" is skipped. strtod also accepts "nan" and "inf",
    // hence the extra checks.
    if (end != valueText.c_str() + valueText.size() || std::isnan(value) || std::isinf(value)) continue;
    if (name == "cloudflared_tunnel_total_requests") addFinite(s.requests, value);
    else if (name == "cloudflared_tunnel_request_errors") addFinite(s.errors, value);
    else if (name == "cloudflared_tunnel_concurrent_requests_per_tunnel") addFinite(s.concurrent, value);
  }
  return s;
}

void Manager::monitor(std::shared_ptr<Tunnel> t, std::shared_ptr<Process> cmd, std::string metricsAddress,
                      ConnectorRun& run) {
  http::ClientOptions options;
  options.timeout = kProbeTimeout;
  options.connectTimeout = kProbeTimeout;
  http::Client client(options);
  const std::string base = "http://" + metricsAddress;
  for (;;) {
    // True means finished. A timeout and a stop request both give false, so the stop has to be
    // looked up next.
    if (run.waitFor(kPollInterval)) return;
    if (auto stopAt = run.stopRequestedAt()) {
      // The grace counts from the first request, not from when this loop notices it: a stop asked
      // at 10.0 s and seen at 11.5 s still kills at 14.0 s.
      if (!run.waitFinishedUntil(*stopAt + kStopGrace)) cmd->signal(SIGKILL);
      return;
    }

    auto ready = client.get(base + "/ready");
    bool isReady = ready && ready->status == 200;
    {
      std::lock_guard lock(mu_);
      if (t->running() && t->status != status::kStopping) {
        if (isReady) t->status = status::kConnected;
        else if (t->status == status::kConnected) t->status = status::kReconnecting;
      }
    }

    std::string body;
    http::ClientRequest req;
    req.url = base + "/metrics";
    auto res = client.stream(req, [&](std::string_view chunk) -> Status {
      // The append is clipped to the room left, so body never passes the limit and this
      // subtraction cannot wrap.
      std::size_t room = kMaxMetricsBody - body.size();
      body.append(chunk.substr(0, room));
      if (body.size() >= kMaxMetricsBody) return fail("metrics body cut at its limit", 299);
      return {};
    });
    // Status 299 marks the callback's own cut, which still leaves a body worth parsing, unlike a
    // real request failure.
    bool cut = !res && res.error().status == 299;
    if ((!res && !cut) || (res && res->status != 200)) {
      std::lock_guard lock(mu_);
      t->metricsAvailable = false;
      continue;
    }
    Sample sample = parseMetrics(body);
    sample.time = nowMillis();
    std::lock_guard lock(mu_);
    // The run may have ended during the requests; a late sample would turn metricsAvailable back
    // on after readLogs cleared it.
    if (!t->running()) return;
    t->metricsAvailable = true;
    if (!t->samples) t->samples.emplace();
    t->samples->push_back(sample);
    if (t->samples->size() > kMaxSamples) t->samples->erase(t->samples->begin());
  }
}

}  // namespace wl::tunnels
