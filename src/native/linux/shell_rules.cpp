/*
 * Works out the window's decisions from plain values, without touching a widget. The navigation,
 * microphone and script-message rules share one URL parser and one origin test, and they refuse
 * when the URL asked about cannot be parsed. The bar layout depends on nothing but its arguments,
 * while JoinQueue keeps state: its showing_ value holds back the next request until the one on
 * screen is settled.
 */
#include "native/linux/shell_rules.hpp"

#include <glib.h>

#include <algorithm>

namespace wl::desktop {
namespace {

struct Parts {
  std::string scheme, host, path;
  int port = -1;  // -1: the URL names no port
  bool credentials = false;
};

std::optional<Parts> parse(const std::string& url) {
  GError* err = nullptr;
  // ENCODED keeps percent escapes as written, so "/a%2Fb" does not compare equal to "/a/b". Scheme
  // and host are lowered below because they ignore case; the path keeps its case.
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &err);
  if (u == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  auto text = [](const char* s) { return s == nullptr ? std::string() : std::string(s); };
  Parts p;
  p.scheme = text(g_uri_get_scheme(u));
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  p.host = text(g_uri_get_host(u));
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  p.path = text(g_uri_get_path(u));
  p.port = g_uri_get_port(u);
  p.credentials = g_uri_get_userinfo(u) != nullptr;
  g_uri_unref(u);
  return p;
}

// Host and port both present and equal: a URL without either never matches.
bool sameOrigin(const Parts& a, const Parts& b) {
  return !a.host.empty() && a.port > 0 && a.host == b.host && a.port == b.port;
}

}  // namespace

NavigationDecision decideNavigation(const NavigationRequest& r) {
  auto target = parse(r.url);
  std::optional<Parts> home;
  if (r.home) home = parse(*r.home);
  NavigationDecision d;
  if (!target) return d;

  // Tested before the allow rule, so a same-origin URL wanted as a download is saved instead of
  // loaded. A blob URL has no host to compare and is accepted by its scheme.
  if (r.wantsDownload && (target->scheme == "blob" || (home && sameOrigin(*target, *home)))) {
    d.policy = Navigation::download;
    return d;
  }
  if (home && sameOrigin(*target, *home) && target->scheme == "http" && (r.dashboard || target->path == home->path)) {
    d.policy = Navigation::allow;
    return d;
  }
  // A link with a user name or password in it is a classic phishing disguise
  // ("https://bank.example@evil.example/"): it is neither followed nor handed on.
  d.openExternally = r.linkActivated && target->scheme == "https" && !target->host.empty() && !target->credentials;
  return d;
}

bool mayAskForMicrophone(const std::optional<std::string>& sessionURL, const std::string& origin, bool mainFrame,
                         bool microphone, bool camera) {
  if (!sessionURL || !mainFrame || !microphone || camera) return false;
  auto s = parse(*sessionURL);
  auto o = parse(origin);
  return s && o && sameOrigin(*o, *s) && o->scheme == "http";
}

bool samePage(const std::string& url, const std::string& home) {
  auto a = parse(url);
  auto b = parse(home);
  return a && b && sameOrigin(*a, *b) && a->path == b->path;
}

BarLayout layoutBar(int width, int height, const std::optional<std::string>& current,
                    const std::map<std::string, std::string>& hands) {
  BarLayout l;
  if (current && hands.count(*current) != 0) l.handRoom = current;
  else if (!hands.empty()) l.handRoom = hands.begin()->first;  // std::map: smallest key first
  l.barVisible = current.has_value() || l.handRoom.has_value();
  l.handButtonHidden = !l.handRoom.has_value();
  if (l.handRoom) l.handTitle = hands.at(*l.handRoom);
  // At width 960 the button spans x 630 to 945. Below 610 its left edge stays at 280, and below
  // 607 it shrinks: at 600 it is 308 wide and ends at 588.
  l.handButton = {std::max(width - 330, 280), 5, std::min(width - 292, 315), 32};
  l.labelHidden = l.handRoom.has_value();
  l.dashboardHidden = current.has_value();
  int top = l.barVisible ? kBarHeight : 0;
  l.content = {0, top, width, l.barVisible ? std::max(height - kBarHeight, 0) : height};
  return l;
}

bool JoinQueue::push(JoinRequest r) {
  if (waiting_.size() >= kJoinQueueLimit) return false;
  waiting_.push_back(std::move(r));
  return true;
}

void JoinQueue::answered(int decision) {
  // The full state keeps next() from handing out another request until dismissed() is called.
  showing_ = decision == -1 ? Showing::full : Showing::none;
}

void JoinQueue::dismissed() { showing_ = Showing::none; }

std::string joinMessage(const std::string& name, const std::string& title) {
  return name + " would like to join \u201c" + title + "\u201d.\n\nThis is a guest-provided name.";
}

}  // namespace wl::desktop
