#include "http/proxy_head.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>


#include "core/text.hpp"

namespace wl::http {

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
    // Elements are separated by OWS, spaces and tabs only (RFC 9110 §5.6.1).
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    f(item);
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

namespace {

// tchar (RFC 9110 §5.6.2): the bytes of a field name.
constexpr bool isTchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// field-vchar, SP and HTAB (RFC 9110 §5.5): what a field value, a reason phrase or a chunk
// extension may hold. No other control byte, CR and LF above all, which would end the line early
// for whoever reads it next.
constexpr bool isText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

struct ByteTable {
  bool tchar[256] = {};
  bool text[256] = {};
  constexpr ByteTable() {
    for (int c = 0; c < 256; ++c) {
      tchar[c] = isTchar(static_cast<unsigned char>(c));
      text[c] = isText(static_cast<unsigned char>(c));
    }
  }
};
constexpr ByteTable kBytes;

// The first byte at or after p, before end, that is no tchar (or end): four at a time while four
// are left.
const char* skipTchars(const char* p, const char* end) {
  const auto t = [](char c) { return kBytes.tchar[static_cast<unsigned char>(c)]; };
  while (end - p >= 4 && t(p[0]) && t(p[1]) && t(p[2]) && t(p[3])) p += 4;
  while (p < end && t(*p)) ++p;
  return p;
}

// a equals `lower` (lower-case letters and '-') in any letter case. Setting bit 5 lower-cases a
// letter and maps no other byte of a token or field value onto a letter or '-'.
bool eqLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != lower[i]) return false;
  return true;
}

// The fields the proxy reads or removes itself; most names differ in length already.
using Kind = std::uint8_t;
constexpr Kind kOther = 0, kConnection = 1, kContentLength = 2, kTransferEncoding = 3, kHopByHop = 4;
Kind kindOf(std::string_view n) {
  switch (n.size()) {
    case 2:
      return eqLower(n, "te") ? kHopByHop : kOther;
    case 7:
      return eqLower(n, "trailer") || eqLower(n, "upgrade") ? kHopByHop : kOther;
    case 10:
      if (eqLower(n, "connection")) return kConnection;
      return eqLower(n, "keep-alive") ? kHopByHop : kOther;
    case 14:
      return eqLower(n, "content-length") ? kContentLength : kOther;
    case 16:
      return eqLower(n, "proxy-connection") ? kHopByHop : kOther;
    case 17:
      return eqLower(n, "transfer-encoding") ? kTransferEncoding : kOther;
    case 18:
      return eqLower(n, "proxy-authenticate") ? kHopByHop : kOther;
    case 19:
      return eqLower(n, "proxy-authorization") ? kHopByHop : kOther;
    default:
      return kOther;
  }
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }


std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a chunk extension or a trailer line may have: past these the origin is not sending an
// answer this program can use.
constexpr std::size_t kMaxChunkLine = kMaxFieldSize;

}  // namespace

ResponseHeadParser::ResponseHeadParser(ResponseHead& head, std::size_t headerLimit, bool headRequest)
    : head_(head), headerLimit_(headerLimit), headRequest_(headRequest) {
  head_.fields_.clear();
  head_.text_.clear();
  head_.added_.clear();
  head_.status_ = 0;
  head_.reasonSize_ = 0;
  head_.statusLineEnd_ = 0;
  head_.asIs_ = false;
}

std::size_t ResponseHeadParser::putHead(std::string_view bytes, error_code& ec) {
  ec = {};
  if (headDone_) return 0;
  // Anything but a status line is refused at once, not when the head limit is reached: bytes an
  // origin sent past the end of its last answer, or another protocol.
  constexpr std::string_view kProtocol = "HTTP/";
  if (line_ == 0 && kProtocol.compare(0, std::min(bytes.size(), kProtocol.size()), bytes.substr(0, kProtocol.size())) != 0) {
    ec = bhttp::error::bad_version;
    return 0;
  }
  bool done = false;
  ec = parseLines(bytes.substr(0, std::min(bytes.size(), headerLimit_)), done);
  if (ec) return 0;
  if (!done) {
    ec = bytes.size() >= headerLimit_ ? bhttp::error::header_limit : bhttp::error::need_more;
    return 0;
  }
  const std::size_t size = line_;
  head_.text_.assign(bytes.data(), size);
  ec = finish();
  if (ec) return 0;
  headDone_ = true;
  return size;
}

namespace {

// The first byte at or after i that may not be in a field value (RFC 9110 §5.5: any control byte
// but HTAB, and DEL), or b.size(). Eight bytes at a time: a word with none of those is passed at
// once, the rest byte by byte.
std::size_t endOfText(std::string_view b, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= b.size()) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    // A high bit for bytes below 0x20 (those of 0x80 and up are obs-text, allowed) and for 0x7f.
    // Borrows can mark bytes above a marked one, never below: the lowest mark is exact.
    const std::uint64_t low = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t del = ((w ^ (ones * 0x7f)) - ones) & ~(w ^ (ones * 0x7f)) & highs;
    const std::uint64_t marks = low | del;
    if (marks == 0) {
      i += 8;
      continue;
    }
    i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;  // little-endian: the first byte is lowest
    if (b[i] != '\t') return i;
    ++i;
  }
  while (i < b.size() && kBytes.text[static_cast<unsigned char>(b[i])]) ++i;
  return i;
}

}  // namespace

error_code ResponseHeadParser::parseLines(std::string_view b, bool& done) {
  if (!statusDone_) {
    const void* lf = std::memchr(b.data() + checked_, '\n', b.size() - checked_);
    if (!lf) {
      checked_ = b.size();
      return {};
    }
    auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - b.data());
    if (b[at - 1] != '\r') return bhttp::error::bad_line_ending;  // at >= 5: the head starts with "HTTP/"
    if (auto ec = parseStatusLine(b.substr(0, at - 1))) return ec;
    head_.statusLineEnd_ = static_cast<std::uint32_t>(at + 1);
    statusDone_ = true;
    line_ = checked_ = at + 1;
  }
  // Each field line: a token, a colon, the value up to CRLF (RFC 9112 §5); the blank line ends.
  for (;;) {
    std::size_t i = checked_;
    if (i >= b.size()) return {};
    if (i == line_) {
      const char c = b[i];
      if (c == '\r') {
        if (i + 1 >= b.size()) return {};
        if (b[i + 1] != '\n') return bhttp::error::bad_line_ending;
        line_ = checked_ = i + 2;
        done = true;
        return {};
      }
      if (c == ' ' || c == '\t') {
        // A line folded onto the one before (obs-fold, RFC 9112 §5.2), read again unfolded at
        // the end; one right after the status line continues no field.
        if (line_ == head_.statusLineEnd_) return bhttp::error::bad_value;
        folded_ = true;
        colon_ = i;
      }
    }
    if (colon_ == 0) {
      i = static_cast<std::size_t>(skipTchars(b.data() + i, b.data() + b.size()) - b.data());
      if (i >= b.size()) {
        checked_ = i;
        return {};
      }
      // No whitespace before the colon either (RFC 9112 §5.1).
      if (b[i] != ':' || i == line_) return bhttp::error::bad_field;
      colon_ = i++;
    }
    i = endOfText(b, i);
    if (i >= b.size()) {
      checked_ = i;
      return {};
    }
    if (b[i] == '\n') return bhttp::error::bad_line_ending;
    if (b[i] != '\r') return bhttp::error::bad_value;
    if (i + 1 >= b.size()) {
      checked_ = i;
      return {};
    }
    if (b[i + 1] != '\n') return bhttp::error::bad_value;
    if (!folded_) {
      std::string_view name = b.substr(line_, colon_ - line_);
      std::string_view value = trimOws(b.substr(colon_ + 1, i - colon_ - 1));
      const Kind kind = kindOf(name);
      if (auto ec = onField(kind, name, value)) return ec;
      head_.fields_.push_back({static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(name.size()),
                               static_cast<std::uint32_t>(value.data() - b.data()),
                               static_cast<std::uint32_t>(value.size()), static_cast<std::uint32_t>(i + 2),
                               static_cast<ResponseHead::Kind>(kind), false});
    }
    line_ = checked_ = i + 2;
    colon_ = 0;
  }
}

error_code ResponseHeadParser::parseStatusLine(std::string_view line) {
  // HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 §4); the SP before an empty reason
  // is often left out, and accepted.
  if (line.size() < 12 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' || !isDigit(line[7]) ||
      line[8] != ' ')
    return bhttp::error::bad_version;
  if (line[5] != '1') return bhttp::error::bad_version;
  http11_ = line[7] != '0';
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return bhttp::error::bad_status;
  int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // Below 100 no status exists (RFC 9110 §15): passed on, it would be a status line that the
  // visitor cannot read.
  if (code < 100) return bhttp::error::bad_status;
  std::string_view reason;
  if (line.size() > 12) {
    if (line[12] != ' ') return bhttp::error::bad_status;
    reason = line.substr(13);
    if (endOfText(reason, 0) != reason.size()) return bhttp::error::bad_reason;
  }
  head_.status_ = code;
  head_.reason_ = static_cast<std::uint32_t>(line.size() - reason.size());
  head_.reasonSize_ = static_cast<std::uint32_t>(reason.size());
  head_.asIs_ = line.starts_with("HTTP/1.1") && !reason.empty();
  return {};
}

error_code ResponseHeadParser::onField(std::uint8_t kind, std::string_view name, std::string_view value) {
  if (name.size() >= kMaxFieldSize || value.size() >= kMaxFieldSize) return bhttp::error::header_limit;
  switch (kind) {
    case kConnection:
      forEachListed(value, [&](std::string_view t) {
        close_ = close_ || eqLower(t, "close");
        keepAliveAsked_ = keepAliveAsked_ || eqLower(t, "keep-alive");
      });
      break;
    case kContentLength: {
      // One length, however often repeated (RFC 9110 §8.6); anything else is an answer whose end
      // is in doubt.
      ++lengths_;
      bool bad = false, any = false;
      // An empty element too, leading or trailing: a length of digits alone is what every reader
      // agrees on.
      for (std::string_view rest = value;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view v = trimOws(rest.substr(0, comma));
        std::uint64_t n = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || !isDigit(v.front()) || r.ec != std::errc() || r.ptr != v.data() + v.size() ||
            (length_ && *length_ != n)) {
          bad = true;
          break;
        }
        length_ = n;
        any = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (bad || !any) return bhttp::error::bad_content_length;
      plainLength_ = lengths_ == 1 && std::all_of(value.begin(), value.end(), isDigit);
      break;
    }
    case kTransferEncoding: {
      // Chunked, if there, must be the last coding and applied once (RFC 9112 §6.1).
      bool bad = false;
      forEachListed(value, [&](std::string_view c) {
        if (c.empty()) return;
        if (chunked_) bad = true;
        chunked_ = eqLower(c, "chunked");
      });
      if (bad) return bhttp::error::bad_transfer_encoding;
      codingSeen_ = true;
      break;
    }
    default:
      break;
  }
  return {};
}

namespace {
// Each obs-fold (CRLF and the whitespace after it, RFC 9112 §5.2) becomes one space, as does the
// whitespace before it, so that the field is read, and passed on, as one line.
void unfold(std::string& text, std::size_t from) {
  std::string out = text.substr(0, from);
  for (std::size_t i = from; i < text.size(); ++i) {
    const bool fold = text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
                      (text[i + 2] == ' ' || text[i + 2] == '\t');
    if (!fold) {
      out.push_back(text[i]);
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    out.push_back(' ');
    for (i += 2; i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t'); ++i) {
    }
  }
  text = std::move(out);
}
}  // namespace

error_code ResponseHeadParser::finish() {
  if (folded_) {
    // Rare, and old: once more on the unfolded text, which holds no fold any more.
    unfold(head_.text_, head_.statusLineEnd_);
    head_.fields_.clear();
    length_.reset();
    chunked_ = plainLength_ = folded_ = close_ = keepAliveAsked_ = codingSeen_ = false;
    lengths_ = 0;
    line_ = checked_ = head_.statusLineEnd_;
    colon_ = 0;
    bool done = false;
    if (auto ec = parseLines(head_.text_, done)) return ec;
  }
  if (lengths_ > 1) plainLength_ = false;
  // Both a coding and a length: a length beside the coding would be read by some and not by
  // others (RFC 9112 §6.3, item 3), so such an answer is refused.
  if (lengths_ > 0 && codingSeen_) return bhttp::error::bad_transfer_encoding;
  const int status = head_.status_;
  bodyless_ = headRequest_ || status < 200 || status == 204 || status == 304;
  if (bodyless_) chunked_ = false;
  keepAlive_ = http11_ ? !close_ : keepAliveAsked_;
  // Neither a length nor chunked coding: the body ends with the connection.
  if (!bodyless_ && !chunked_ && !length_) keepAlive_ = false;
  return {};
}

std::size_t ResponseHeadParser::putChunked(std::string_view in, char* out, std::size_t room, std::size_t& produced,
                                           error_code& ec) {
  ec = {};
  produced = 0;
  std::size_t i = 0;
  auto fail = [&](bhttp::error e) {
    ec = e;
    return i;
  };
  while (i < in.size() && state_ != Chunk::done) {
    const char c = in[i];
    switch (state_) {
      case Chunk::size: {
        int v = hexValue(c);
        if (v >= 0) {
          if (digits_ == 16) return fail(bhttp::error::bad_chunk);  // past 64 bits
          chunkLeft_ = chunkLeft_ * 16 + static_cast<unsigned>(v);
          ++digits_;
        } else if (digits_ == 0) {
          return fail(bhttp::error::bad_chunk);
        } else if (c == '\r') {
          state_ = Chunk::sizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = Chunk::ext;
          lineBytes_ = 0;
        } else {
          return fail(bhttp::error::bad_chunk);
        }
        ++i;
        break;
      }
      case Chunk::ext:
        if (c == '\r') state_ = Chunk::sizeLf;
        else if (!kBytes.text[static_cast<unsigned char>(c)] || ++lineBytes_ > kMaxChunkLine)
          return fail(bhttp::error::bad_chunk_extension);
        ++i;
        break;
      case Chunk::sizeLf:
        if (c != '\n') return fail(bhttp::error::bad_chunk);
        ++i;
        digits_ = 0;
        lineBytes_ = 0;
        state_ = chunkLeft_ == 0 ? Chunk::trailer : Chunk::data;
        break;
      case Chunk::data: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, std::min(in.size() - i, room - produced)));
        if (n == 0) return i;  // out is full
        std::memcpy(out + produced, in.data() + i, n);
        produced += n;
        i += n;
        chunkLeft_ -= n;
        if (chunkLeft_ == 0) state_ = Chunk::dataCr;
        break;
      }
      case Chunk::dataCr:
        if (c != '\r') return fail(bhttp::error::bad_chunk);
        ++i;
        state_ = Chunk::dataLf;
        break;
      case Chunk::dataLf:
        if (c != '\n') return fail(bhttp::error::bad_chunk);
        ++i;
        state_ = Chunk::size;
        break;
      case Chunk::trailer:
        // Trailer fields are not passed on: only their framing matters here.
        if (c == '\r') state_ = Chunk::trailerLf;
        else if (!kBytes.text[static_cast<unsigned char>(c)]) return fail(bhttp::error::bad_field);
        else if (++lineBytes_ > kMaxChunkLine || ++trailerBytes_ > headerLimit_) return fail(bhttp::error::header_limit);
        ++i;
        break;
      case Chunk::trailerLf:
        if (c != '\n') return fail(bhttp::error::bad_line_ending);
        ++i;
        state_ = lineBytes_ == 0 ? Chunk::done : Chunk::trailer;
        lineBytes_ = 0;
        break;
      case Chunk::done:
        break;
    }
  }
  if (state_ != Chunk::done && (state_ != Chunk::data || produced < room)) ec = bhttp::error::need_more;
  return i;
}

void ResponseHeadParser::stripHopByHop(ResponseHead& h) {
  using K = ResponseHead::Kind;
  for (auto& f : h.fields_) {
    if (f.kind == K::other || f.kind == K::contentLength) continue;
    f.removed = true;
    // Keep-Alive, named there most often, is gone anyway as one of the fixed set.
    if (f.kind == K::connection)
      removeListed(h.valueOf(f), [&](std::string_view name) {
        if (!eqLower(name, "keep-alive")) h.remove(name);
      });
  }
}

void ResponseHeadParser::passLength(ResponseHead& h) const {
  if (bodyless_ || !length_) return;
  if (plainLength_ && !h.value("Content-Length").empty()) return;
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, *length_);
  h.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void ResponseHeadParser::appendHead(std::string& out, const ResponseHead& h) {
  // The received lines go on as they came, in runs as long as nothing was removed between them:
  // the status line too when it already is what the visitor gets.
  std::size_t run = 0, runEnd = h.statusLineEnd_;
  if (!h.asIs_) {
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::uint64_t>(h.status_));
    out.push_back(' ');
    std::string_view reason(h.text_.data() + h.reason_, h.reasonSize_);
    if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(h.status_));
    out.append(reason);
    out.append("\r\n");
    run = runEnd;
  }
  for (const auto& f : h.fields_) {
    if (f.removed) continue;
    if (f.name != runEnd) {
      out.append(h.text_, run, runEnd - run);
      run = f.name;
    }
    runEnd = f.lineEnd;
  }
  out.append(h.text_, run, runEnd - run);
  out.append(h.added_);
  out.append("\r\n");
}

AnswerReading readAnswer(std::string_view bytes, std::size_t headerLimit, std::size_t piece, bool headRequest) {
  AnswerReading r;
  ResponseHead head;
  std::optional<ResponseHeadParser> p;
  for (;;) {
    p.emplace(head, headerLimit, headRequest);
    std::size_t used = p->putHead(bytes, r.ec);
    if (!p->headDone()) return r;
    bytes.remove_prefix(used);
    if (head.status() >= 200 || head.status() == 101) break;
  }
  r.status = head.status();
  r.chunked = p->chunked();
  r.length = p->contentLength();
  ResponseHeadParser::stripHopByHop(head);
  p->passLength(head);
  ResponseHeadParser::appendHead(r.head, head);
  if (p->bodyless()) {
    r.complete = true;
    return r;
  }
  if (!r.chunked) {
    // A length or the close ends the body; the relay copies those bytes without parsing.
    std::size_t n = r.length ? static_cast<std::size_t>(std::min<std::uint64_t>(*r.length, bytes.size())) : bytes.size();
    r.body.assign(bytes.data(), n);
    r.complete = r.length && n == *r.length;
    return r;
  }
  std::string buf(std::max<std::size_t>(piece, 1), '\0');
  while (!p->done()) {
    std::size_t produced = 0;
    bytes.remove_prefix(p->putChunked(bytes, buf.data(), buf.size(), produced, r.ec));
    r.body.append(buf.data(), produced);
    if (r.ec) return r;
  }
  r.complete = true;
  return r;
}

// ---- QuickRequest ----

std::size_t QuickRequest::parse(std::string_view bytes) {
  count_ = 0;
  added_.clear();
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  const char* p = bytes.data();
  const char* const end = p + std::min(bytes.size(), kMaxHead);
  const char* const method = p;
  p = skipTchars(p, end);
  if (p == method || p == end || *p != ' ') return 0;
  method_ = {method, static_cast<std::size_t>(p - method)};
  const char* const target = ++p;
  if (p == end || *p != '/') return 0;
  while (p < end && byte(*p) > 0x20 && byte(*p) < 0x7f) ++p;
  if (p == end || *p != ' ') return 0;
  target_ = {target, static_cast<std::size_t>(p - target)};
  ++p;
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  if (static_cast<std::size_t>(end - p) < kVersion.size() - 1 || std::string_view(p, kVersion.size() - 1) != kVersion.substr(1))
    return 0;
  p += kVersion.size() - 1;
  std::size_t hosts = 0;
  for (;;) {
    if (p == end) return 0;
    if (*p == '\r') {
      if (end - p < 2 || p[1] != '\n') return 0;
      p += 2;
      break;
    }
    if (count_ == kMaxFields) return 0;
    // A line that opens with a space or tab (obs-fold) has no name here, and is declined.
    const char* const name = p;
    p = skipTchars(p, end);
    if (p == name || p == end || *p != ':') return 0;
    const std::string_view n(name, static_cast<std::size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    while (p < end && ((byte(*p) >= 0x20 && byte(*p) < 0x7f) || *p == '\t')) ++p;
    if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return 0;
    const char* valueEnd = p;
    while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
    p += 2;
    if (kindOf(n) != kOther) return 0;  // framing, Connection and the hop-by-hop set
    if (n.size() == 6 && eqLower(n, "expect")) return 0;
    if (n.size() == 4 && eqLower(n, "host")) ++hosts;
    // The full parser keeps a repeated name beside its first appearance, and passes it on so: a
    // repeat after other fields is left to it, and adjacent ones read alike.
    if (count_ > 0 && !sameName(fields_[count_ - 1].name, n))
      for (std::size_t k = 0; k + 1 < count_; ++k)
        if (sameName(fields_[k].name, n)) return 0;
    fields_[count_++] = Field{n, {value, static_cast<std::size_t>(valueEnd - value)}};
  }
  if (hosts != 1) return 0;
  return static_cast<std::size_t>(p - bytes.data());
}

std::string_view QuickRequest::value(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (sameName(fields_[i].name, name)) return fields_[i].value;
  return {};
}

void QuickRequest::remove(std::string_view name) {
  for (std::size_t i = 0; i < count_; ++i)
    if (sameName(fields_[i].name, name)) fields_[i].dropped = true;
}

void QuickRequest::add(std::string_view name, std::string_view value) {
  added_.append(name).append(": ").append(value).append("\r\n");
}

void QuickRequest::append(std::string& out, const Origin& origin) const {
  out.append(method_);
  out.push_back(' ');
  appendTarget(out, origin, target_);
  out.append(" HTTP/1.1\r\nHost: ");
  out.append(origin.authority);
  out.append("\r\n");
  for (std::size_t i = 0; i < count_; ++i) {
    const Field& f = fields_[i];
    if (f.dropped || (f.name.size() == 4 && eqLower(f.name, "host"))) continue;
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  out.append(added_);
  out.append("\r\n");
}

}  // namespace wl::http
