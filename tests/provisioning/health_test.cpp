/*
 * Checks how the answer of Cloudflare's status page becomes a level, a label, a description and a
 * time. The tests go from the plain mapping of an indicator, through a fetch from a local web
 * service with prepared routes, to the cached call. The web service and the cache are shared by
 * the tests, so each cache test sets its route, resets the cache and counts hits relative to a
 * starting value.
 */
#include "provisioning/health.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include <nlohmann/json.hpp>

#include "provisioning/web_service.hpp"

namespace wl::provisioning {
namespace {

using nlohmann::json;
using test::kStatusPath;
using test::webService;

// Stands in for the page's own text whenever no usable answer was received.
constexpr const char* kUnavailable = "Cloudflare status is currently unavailable.";

// "2025-01-02T15:04:05Z"
bool wholeSecondsUTC(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// Indicators match exactly: "Major" with a capital and "none " with a trailing space both count as
// unknown. The description is passed through unchanged, even for an unknown indicator.
TEST(HealthFromIndicator, LevelsAndLabels) {
  struct Case {
    const char* indicator;
    const char* level;
    const char* label;
  };
  const Case cases[] = {
      {"none", "good", "Operational"},       {"minor", "warning", "Degraded"},
      {"maintenance", "warning", "Degraded"}, {"major", "bad", "Disruption"},
      {"critical", "bad", "Disruption"},      {"Major", "unknown", "Unavailable"},
      {"", "unknown", "Unavailable"},         {"none ", "unknown", "Unavailable"},
  };
  for (const auto& c : cases) {
    CloudflareHealth h = healthFromIndicator(c.indicator, "text");
    EXPECT_EQ(h.level, c.level) << c.indicator;
    EXPECT_EQ(h.label, c.label) << c.indicator;
    EXPECT_EQ(h.description, "text");
    EXPECT_TRUE(wholeSecondsUTC(h.checkedAt)) << h.checkedAt;
  }
  EXPECT_EQ(toJson(CloudflareHealth{"good", "Operational", "All Systems Operational", "2025-01-02T15:04:05Z"}).dump(),
            R"({"level":"good","label":"Operational","description":"All Systems Operational","checkedAt":"2025-01-02T15:04:05Z"})");
}

json statusPage(const std::string& indicator, const std::string& description) {
  return {{"page", {{"id", "yh6f0r4529hb"}, {"name", "Cloudflare"}}},
          {"status", {{"indicator", indicator}, {"description", description}}}};
}

// Key names match in any case, and text after the first JSON value is ignored. A page without a
// status member is still a readable answer, so it gives an unknown level with an empty
// description, not the unavailable text. An HTTP error outweighs its body: the 500 case carries a
// valid "none" and is still unknown. The size case sends 1048577 bytes, one more than 1 MiB.
TEST(FetchCloudflareHealth, AnswersOfTheStatusPage) {
  struct Case {
    const char* name;
    json route;
    const char* level;
    const char* description;
  };
  const Case cases[] = {
      {"operational", {{"json", statusPage("none", "All Systems Operational")}}, "good", "All Systems Operational"},
      {"minor", {{"json", statusPage("minor", "Minor Service Outage")}}, "warning", "Minor Service Outage"},
      {"keys in another case", {{"body", R"({"Status":{"Indicator":"major","DESCRIPTION":"Partial outage"}})"}},
       "bad", "Partial outage"},
      {"first value only", {{"body", R"({"status":{"indicator":"none","description":"ok"}} trailing junk)"}}, "good",
       "ok"},
      {"no status member", {{"json", {{"page", {}}}}}, "unknown", ""},
      {"server error", {{"status", 500}, {"json", statusPage("none", "x")}}, "unknown", kUnavailable},
      {"not found", {{"status", 404}}, "unknown", kUnavailable},
      {"junk", {{"body", "<html>maintenance</html>"}}, "unknown", kUnavailable},
      {"empty", {{"body", ""}}, "unknown", kUnavailable},
      {"status not an object", {{"json", {{"status", "fine"}}}}, "unknown", kUnavailable},
      {"indicator not text", {{"json", {{"status", {{"indicator", 3}}}}}}, "unknown", kUnavailable},
      {"over 1 MiB", {{"zeros", 1048577}, {"unsized", true}}, "unknown", kUnavailable},
      {"connection dropped", {{"drop", true}}, "unknown", kUnavailable},
      {"hanging", {{"hang", true}}, "unknown", kUnavailable},
  };
  http::ClientOptions o;
  // Short, so that the hanging case ends after about half a second.
  o.timeout = std::chrono::milliseconds(500);
  http::Client client(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webService().setRoutes({{kStatusPath, c.route}});
    CloudflareHealth h = fetchCloudflareHealth(client, webService().url(kStatusPath));
    EXPECT_EQ(h.level, c.level);
    EXPECT_EQ(h.description, c.description);
    // Failed fetches carry a time too.
    EXPECT_TRUE(wholeSecondsUTC(h.checkedAt));
  }
}

// A failed answer is cached like a good one, so a page in trouble is not asked again on each call.
TEST(CloudflareHealthCache, OneFetchAMinuteEvenWhenItFailed) {
  webService().setRoutes({{kStatusPath, {{"status", 503}}}});
  resetCloudflareHealthCache();
  int before = webService().hits(kStatusPath);

  CloudflareHealth first = cloudflareHealth();
  EXPECT_EQ(first.level, "unknown");
  EXPECT_EQ(first.label, "Unavailable");
  EXPECT_EQ(first.description, kUnavailable);

  // The page recovers, but the failed answer stands for the rest of the minute, with its own time.
  webService().setRoutes({{kStatusPath, {{"json", statusPage("none", "All Systems Operational")}}}});
  // Once the clock has moved on, a fresh fetch would carry another time.
  ASSERT_TRUE(test::waitFor([&] { return healthFromIndicator("none", "").checkedAt != first.checkedAt; }));
  CloudflareHealth second = cloudflareHealth();
  EXPECT_EQ(second.level, "unknown");
  EXPECT_EQ(second.checkedAt, first.checkedAt);
  EXPECT_EQ(webService().hits(kStatusPath), before + 1);

  // Drops the stored failure, so the next call fetches at once and sees the recovered page: the
  // second hit.
  resetCloudflareHealthCache();
  EXPECT_EQ(cloudflareHealth().level, "good");
  EXPECT_EQ(webService().hits(kStatusPath), before + 2);
}

TEST(CloudflareHealthCache, ConcurrentCallersShareOneFetch) {
  // The delay of 300 ms keeps the first fetch running while the other threads arrive, so they have
  // to wait for it instead of finding a finished answer.
  webService().setRoutes(
      {{kStatusPath, {{"delayMs", 300}, {"json", statusPage("maintenance", "Scheduled Maintenance")}}}});
  resetCloudflareHealthCache();
  int before = webService().hits(kStatusPath);
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread can safely write to its
  // own element by reference. The answers are read only after all threads are joined.
  std::vector<CloudflareHealth> answers(5);
  for (auto& a : answers) threads.emplace_back([&a] { a = cloudflareHealth(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.label, "Degraded");
    EXPECT_EQ(a.description, "Scheduled Maintenance");
  }
  EXPECT_EQ(webService().hits(kStatusPath), before + 1);
}

}  // namespace
}  // namespace wl::provisioning
