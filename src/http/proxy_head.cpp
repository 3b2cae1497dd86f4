#include "http/proxy_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/buffer.hpp>

#include "core/text.hpp"

namespace wl::http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Fields past what an HTTP message of this program can hold anywhere (Beast's field store takes
// up to 65,533 bytes) make an answer unusable.
constexpr std::size_t kMaxFieldSize = 65534;

// Field names compared as HTTP does (any letter case); most differ in length already.
bool sameName(std::string_view a, std::string_view b) { return a.size() == b.size() && iequals(a, b); }

// Calls f with each element of a comma-separated field value, trimmed (empty ones included).
template <class F>
void forEachListed(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto comma = list.find(',');
    f(trimView(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool containsToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListed(list, [&](std::string_view item) { found = found || iequals(item, token); });
  return found;
}

// The field names that a Connection value makes hop-by-hop, passed to remove.
template <class Remove>
void removeListed(std::string_view connection, Remove&& remove) {
  forEachListed(connection, [&](std::string_view name) {
    if (!name.empty() && !iequals(name, "close")) remove(name);
  });
}

bool isHopByHop(bhttp::field f) {
  switch (f) {
    case bhttp::field::connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_connection:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
      return true;
    default:
      return false;
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

}  // namespace

std::string upgradeRequested(const bhttp::request_header<>& h) {
  bool asked = false;
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it)
    asked = asked || containsToken(it->value(), "upgrade");
  if (!asked) return {};
  return std::string(h[bhttp::field::upgrade]);
}

bool plainLength(const bhttp::request_header<>& h) {
  auto [it, end] = h.equal_range(bhttp::field::content_length);
  if (it == end || std::next(it) != end) return false;
  std::string_view v = it->value();
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- RequestHead ----

void RequestHead::add(std::string_view name, std::string_view value) {
  added_.append(name).append(": ").append(value).append("\r\n");
}

void RequestHeadWriter::reset(RequestHead& h, const bhttp::request_header<>& in) {
  h.in_ = &in;
  h.removed_.clear();
  h.added_.clear();
}

void RequestHeadWriter::removeConnectionNamed(RequestHead& h) {
  const auto& in = *h.in_;
  for (auto it = in.find(bhttp::field::connection); it != in.end() && it->name() == bhttp::field::connection; ++it)
    removeListed(it->value(), [&](std::string_view name) { h.remove(name); });
}

bool RequestHeadWriter::removed(const RequestHead& h, std::string_view name) {
  for (auto r : h.removed_)
    if (sameName(r, name)) return true;
  return false;
}

void RequestHeadWriter::append(std::string& out, const RequestHead& h, const Origin& origin) {
  const auto& in = *h.in_;
  out.append(in.method_string());
  out.push_back(' ');
  appendTarget(out, origin, in.target());
  out.append(" HTTP/1.1\r\nHost: ");
  out.append(origin.authority);
  out.append("\r\n");
  for (const auto& f : in) {
    if (f.name() == bhttp::field::host || isHopByHop(f.name()) || removed(h, f.name_string())) continue;
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append(h.added_);
  out.append("\r\n");
}

// ---- ResponseHead ----

bool ResponseHead::any(std::string_view name, const std::function<bool(std::string_view)>& pred) const {
  for (const auto& f : fields_)
    if (!f.removed && sameName(nameOf(f), name) && pred(valueOf(f))) return true;
  return false;
}

std::string_view ResponseHead::value(std::string_view name) const {
  for (const auto& f : fields_)
    if (!f.removed && sameName(nameOf(f), name)) return valueOf(f);
  return {};
}

void ResponseHead::remove(std::string_view name) {
  for (auto& f : fields_)
    if (sameName(nameOf(f), name)) f.removed = true;
}

void ResponseHead::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void ResponseHead::add(std::string_view name, std::string_view value) {
  added_.append(name).append(": ").append(value).append("\r\n");
}

// ---- ResponseHeadParser ----

ResponseHeadParser::ResponseHeadParser(ResponseHead& head) : head_(head) {
  head_.fields_.clear();
  head_.text_.clear();
  head_.added_.clear();
  head_.status_ = 0;
  head_.reasonSize_ = 0;
}

void ResponseHeadParser::stripHopByHop(ResponseHead& h) {
  for (const auto& f : h.fields_)
    if (f.id == bhttp::field::connection) removeListed(h.valueOf(f), [&](std::string_view name) { h.remove(name); });
  for (auto& f : h.fields_)
    if (isHopByHop(f.id)) f.removed = true;
}

void ResponseHeadParser::appendHead(std::string& out, const ResponseHead& h) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(h.status_));
  out.push_back(' ');
  std::string_view reason(h.text_.data(), h.reasonSize_);
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(h.status_));
  out.append(reason);
  out.append("\r\n");
  // Each received field is kept as its whole line; runs of kept fields go out in one piece.
  std::size_t run = 0, runEnd = 0;
  for (const auto& f : h.fields_) {
    if (f.removed) continue;
    std::size_t lineEnd = f.value + f.valueSize + 2;
    if (f.name != runEnd) {
      out.append(h.text_, run, runEnd - run);
      run = f.name;
    }
    runEnd = lineEnd;
  }
  out.append(h.text_, run, runEnd - run);
  out.append(h.added_);
  out.append("\r\n");
}

void ResponseHeadParser::on_response_impl(int code, sv reason, int, error_code& ec) {
  // Three digits, but below 100 no status exists (RFC 9110 §15): passed on, it would be a
  // status line that the visitor cannot read.
  if (code < 100) ec = bhttp::error::bad_status;
  head_.status_ = code;
  head_.text_.assign(reason.data(), reason.size());
  head_.reasonSize_ = static_cast<std::uint32_t>(reason.size());
}

void ResponseHeadParser::on_field_impl(bhttp::field id, sv name, sv value, error_code& ec) {
  if (name.size() >= kMaxFieldSize || value.size() >= kMaxFieldSize) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Kept as the whole line to pass on, "Name: value\r\n"; within the header limit, so the
  // offsets fit.
  auto at = static_cast<std::uint32_t>(head_.text_.size());
  auto& t = head_.text_;
  t.append(name.data(), name.size()).append(": ", 2).append(value.data(), value.size()).append("\r\n", 2);
  auto nameSize = static_cast<std::uint32_t>(name.size());
  head_.fields_.push_back({id, at, nameSize, at + nameSize + 2, static_cast<std::uint32_t>(value.size()), false});
}

std::size_t ResponseHeadParser::take(std::string_view body, error_code& ec) {
  if (room_ == 0) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(room_, body.size());
  std::memcpy(out_ + produced_, body.data(), n);
  produced_ += n;
  room_ -= n;
  return n;
}

AnswerReading readAnswer(std::string_view bytes, std::size_t headerLimit, std::size_t piece, bool headRequest) {
  AnswerReading r;
  auto in = asio::buffer(bytes.data(), bytes.size());
  auto put = [&](ResponseHeadParser& p) {
    std::size_t used = p.put(in, r.ec);
    in += used;
    return used;
  };
  ResponseHead head;
  std::optional<ResponseHeadParser> p;
  for (;;) {
    p.emplace(head);
    p->header_limit(static_cast<std::uint32_t>(headerLimit));
    p->body_limit(boost::none);
    if (headRequest) p->skip(true);
    while (!p->is_header_done() && in.size() > 0 && put(*p) > 0 && !r.ec) {
    }
    if (!p->is_header_done()) {
      if (!r.ec) r.ec = bhttp::error::need_more;
      return r;
    }
    r.ec = {};
    if (head.status() < 100 || head.status() >= 200 || head.status() == 101) break;
  }
  r.status = head.status();
  r.chunked = p->chunked();
  if (auto len = p->content_length()) r.length = *len;
  const bool bodyless = p->is_done();
  ResponseHeadParser::stripHopByHop(head);
  ResponseHeadParser::appendHead(r.head, head);
  if (bodyless || r.status == 101) {
    r.complete = bodyless;
    return r;
  }
  if (!r.chunked) {
    // A length or the close ends the body; the relay copies those bytes without parsing.
    std::size_t n = r.length ? static_cast<std::size_t>(std::min<std::uint64_t>(*r.length, in.size())) : in.size();
    r.body.assign(static_cast<const char*>(in.data()), n);
    r.complete = r.length && n == *r.length;
    return r;
  }
  std::string buf(std::max<std::size_t>(piece, 1), '\0');
  p->eager(true);
  while (!p->is_done()) {
    p->output(buf.data(), buf.size());
    for (;;) {
      r.ec = bhttp::error::need_more;
      std::size_t used = in.size() > 0 ? put(*p) : 0;
      if (p->is_done() || p->produced() > 0) break;
      if (r.ec && r.ec != bhttp::error::need_more) return r;
      if (used > 0 && !r.ec) continue;
      return r;  // the bytes ran out before the last chunk
    }
    r.body.append(buf.data(), p->produced());
  }
  r.ec = {};
  r.complete = true;
  return r;
}

}  // namespace wl::http
