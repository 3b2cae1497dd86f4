/*
 * Turns a request into one blocking libcurl transfer, and its outcome into a response or an Error.
 * The public calls all end in perform, which keeps a Transfer on its stack and lends it to two
 * callbacks. onHeader records the status and headers, and onBody relies on that status to decide
 * where the body goes. A callback that stops the transfer first notes why in the Transfer, since
 * libcurl itself reports just a write error; perform reads those notes before libcurl's result
 * code.
 */
#include "http/curl.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text.hpp"
#include "core/url.hpp"

namespace wl::http {
namespace {

// A kept error body of a streamed request is for the caller's message only; more is dropped.
constexpr std::size_t kKeptErrorBody = 64 * 1024;

// The flag is shared by all Clients, so libcurl's process-wide setup runs once even when several
// threads construct their first Client together.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const BodySink* sink = nullptr;
  std::size_t maxBytes = 0;
  // Counts bytes offered to the sink; kept bodies are measured by response.body.size() instead.
  std::size_t received = 0;
  bool tooLarge = false;
  bool cutLongBodies = false;
  bool cut = false;  // the body reached maxBytes and the rest was not read
  std::optional<Error> sinkError;
  ClientResponse response;

  // Needs the status from onHeader, which libcurl delivers before the body. A redirect or error
  // answer to a streamed request therefore never reaches the sink.
  bool streaming() const { return sink != nullptr && response.status >= 200 && response.status < 300; }
};

// Every status line starts a new answer (an interim 1xx or a redirect that is followed), so the
// headers and the kept body describe the last one only.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl takes a return value other than this full count as a failure, so the length is fixed
  // before the line ending is trimmed.
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.body.clear();
    t->received = 0;
    // "HTTP/1.1 404 Not Found" gives code "404" and reason "Not Found". "HTTP/2 404" has no second
    // space, so the reason stays empty and reasonPhrase supplies it.
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : trimView(rest.substr(sp2 + 1));
    int status = 0;
    for (char c : code) {
      // Tested before the multiplication, so status stays at 9999 or below and cannot overflow. A
      // code such as "20x" yields 0.
      if (c < '0' || c > '9' || status > 999) { status = 0; break; }
      status = status * 10 + (c - '0');
    }
    t->response.status = status;
    if (reason.empty()) reason = reasonPhrase(status);
    t->response.statusLine = std::string(code);
    if (!reason.empty()) t->response.statusLine += " " + std::string(reason);
    return n;
  }
  std::size_t colon = line.find(':');
  // Skips the blank line that ends the headers. Repeated names stay separate entries, in the order
  // received.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view chunk(data, n);
  if (t->streaming()) {
    // The chunk is refused whole: with a limit of 100 and 90 received, 20 more make 110, so the
    // sink keeps its 90 and sees none of the 20. Exactly 100 passes.
    if (t->maxBytes != 0 && t->received + n > t->maxBytes) {
      t->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->received += n;
    if (auto s = (*t->sink)(chunk); !s) {
      t->sinkError = s.takeError();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (t->sink != nullptr) {
    // With 65000 bytes kept, room is 536; once the body is full it is 0. Returning n regardless
    // lets the transfer finish normally, so the caller still gets the answer.
    std::size_t room = kKeptErrorBody - std::min(kKeptErrorBody, t->response.body.size());
    t->response.body.append(chunk.substr(0, room));
    return n;
  }
  if (t->maxBytes != 0 && t->response.body.size() + n > t->maxBytes) {
    if (t->cutLongBodies) {
      // With a limit of 100 and 90 kept, a chunk of 20 adds its first 10. The body never exceeds
      // the limit here, so the subtraction cannot wrap.
      t->response.body.append(chunk.substr(0, t->maxBytes - t->response.body.size()));
      t->cut = true;
    } else {
      t->tooLarge = true;
    }
    return CURL_WRITEFUNC_ERROR;  // ends the transfer: the body past the limit is never read
  }
  t->response.body.append(chunk);
  return n;
}

std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Proxies from the environment stay in use for outside hosts, but loopback is never proxied (as
// Go's and most other clients' environment rules have it).
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

}  // namespace

// A server's own 413 answer is a response, not an Error, so it does not count here.
bool responseTooLarge(const Error& error) { return error.status == kResponseTooLarge; }

// The view points into this response's headers and is valid only while they are unchanged. A
// missing header and an empty one look the same.
std::string_view ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(options) { globalInit(); }

Result<ClientResponse> Client::send(const ClientRequest& request) const { return perform(request, nullptr); }

Result<ClientResponse> Client::get(const std::string& url) const {
  ClientRequest r;
  r.url = url;
  return perform(r, nullptr);
}

Result<ClientResponse> Client::stream(const ClientRequest& request, const BodySink& sink) const {
  return perform(request, &sink);
}

Result<ClientResponse> Client::perform(const ClientRequest& request, const BodySink* sink) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail("Cannot start an HTTP request", kTransportError);
  CURL* h = easy.get();

  Transfer t;
  t.sink = sink;
  t.maxBytes = options_.maxResponseBytes;
  // A sink cannot be given a cut body as a success, so streaming over the limit fails instead.
  t.cutLongBodies = options_.cutLongBodies && sink == nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl would otherwise pause larger bodies for a "100 Continue" round trip.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl keeps this pointer without copying the list, so it must stay alive until the transfer
  // ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  std::string noProxy = noProxyList();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Wayloft");  // GitHub's API refuses requests without one
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // curl_easy_setopt is variadic and converts nothing, so each number needs a cast to the exact
  // type libcurl reads.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  // Left unset when cutting, because an announced length over the limit would fail the transfer
  // before onBody could keep its first part.
  if (options_.maxResponseBytes != 0 && !t.cutLongBodies) {
    // Refuses at once when the announced length is already too long; the write callback
    // enforces the limit for answers of unknown length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxResponseBytes));
  }

  const std::string& m = request.method;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || !request.body.empty()) {
    // POSTFIELDS makes libcurl send a POST, so other methods, including a GET with a body, need
    // their name set explicitly.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Not copied by libcurl: request.body must stay unchanged until curl_easy_perform returns. The
    // explicit size allows null bytes in it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc, which would show just a write error; the sink's own Error is passed on
  // instead.
  if (t.sinkError) return std::move(*t.sinkError);
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("Response from " + hostOfUrl(request.url) + " exceeds " + std::to_string(options_.maxResponseBytes) +
                    " bytes",
                kResponseTooLarge);
  }
  // A write error is the expected end of a body that onBody cut, so that case goes on as a
  // success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(sentence("Request to " + hostOfUrl(request.url) + " failed: " + reason), kTransportError);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // libcurl's own code wins where onHeader parsed another, and the status line is rebuilt to
  // match. 0 means libcurl has none.
  if (code != 0 && code != t.response.status) {
    t.response.status = static_cast<int>(code);
    std::string_view reason = reasonPhrase(t.response.status);
    t.response.statusLine = std::to_string(code) + (reason.empty() ? "" : " " + std::string(reason));
  }
  return std::move(t.response);
}

// The views refer to string literals, so they stay valid. Callers test for the empty default and
// then leave out the space: 599 gives just "599".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace wl::http
