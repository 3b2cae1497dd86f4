#include "http/simple_server.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/offload.hpp"

namespace wl::http {

namespace {

Request toRequest(Exchange& ex) {
  const auto& h = ex.request();
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  std::string_view t = r.target;
  auto q = t.find('?');
  r.path = percentDecode(t.substr(0, q), false);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  for (const auto& f : h) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  auto ep = ex.remote();
  r.remoteAddress = ep.address().to_string() + ":" + std::to_string(ep.port());
  return r;
}

// RFC 9110 §5.1 and §5.5: a field name is a token, and a value never holds CR, LF or NUL. A value
// built from request data that broke these rules would split the answer's head (header
// injection), so such an answer is never written.
bool writable(const Header& h) {
  static constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  if (h.name.empty()) return false;
  for (char ch : h.name) {
    bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum && kTokenExtras.find(ch) == std::string_view::npos) return false;
  }
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

Handler simpleHandler(SimpleHandler handler, SimpleOptions options) {
  auto shared = std::make_shared<std::pair<SimpleHandler, SimpleOptions>>(std::move(handler), std::move(options));
  return [shared](Exchange& ex) -> asio::awaitable<void> {
    // Named references, not a structured binding: clang before 16 cannot capture those in lambdas.
    auto& handle = shared->first;
    auto& opts = shared->second;
    Request req = toRequest(ex);
    std::size_t limit = opts.bodyLimit ? opts.bodyLimit(req) : 0;
    if (limit > 0 || ex.parser().is_done()) {
      bool tooLarge = false;
      auto body = co_await ex.readBody(limit, tooLarge);
      if (body) req.body = std::move(*body);
      else if (tooLarge) req.bodyTooLarge = true;
      else co_return;  // the client went away mid-body
    } else {
      // No body wanted: answer, then close if one was sent (it stays unread).
      ex.closeAfter();
    }
    // No co_await inside a conditional expression: GCC 12 miscompiles it (GCC bug 106188 and kin).
    Response res;
    bool blocking = opts.offloadWhen ? opts.offloadWhen(req) : opts.offload;
    if (blocking) res = co_await offload([&] { return handle(req); });
    else res = handle(req);

    if (!std::all_of(res.headers.begin(), res.headers.end(), writable)) {
      std::fprintf(stderr, "wayloft: an answer to a %s request had a field that cannot be written\n",
                   req.method.c_str());
      res = Response::text(500, "Internal server error");
      for (const auto& [name, value] : ex.limits().extraFields) res.set(name, value);
    }
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), 11};
    for (auto& hd : res.headers) out.insert(hd.name, hd.value);
    out.body() = std::move(res.body);
    out.prepare_payload();
    if (req.method == "HEAD") out.body().clear();
    co_await ex.write(out);
  };
}

}  // namespace wl::http
