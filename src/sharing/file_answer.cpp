/*
 * Decides how a file request is answered, without touching the file or the connection.
 * planFileAnswer starts from a full 200 plan, lets the preconditions replace it with 412 or 304,
 * and only then looks at the range, which can turn it into 206 or 416. The header parsers below it
 * return views into the text they are given, so that text must outlive their results. Dates are
 * compared as whole seconds since the epoch.
 */
#include "sharing/file_answer.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

namespace wl::sharing {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Tag {
  bool weak = false;
  // A view into the list given to parseTags, valid only as long as that text.
  std::string_view opaque;  // with its quotes
};

// A comma-separated list of entity tags; "*" gives one tag with opaque "*". Malformed members are
// skipped (they can match nothing).
std::vector<Tag> parseTags(std::string_view list) {
  std::vector<Tag> tags;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trimOWS(list.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop after this item.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    Tag t;
    if (item.starts_with("W/")) {
      t.weak = true;
      item.remove_prefix(2);
    }
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (item == "*" || (item.size() >= 2 && item.front() == '"' && item.back() == '"')) {
      t.opaque = item;
      tags.push_back(t);
    }
  }
  return tags;
}

// A weak tag never matches here: W/"a" fails against "a", while "*" matches whatever the entity
// has.
bool strongMatch(std::string_view list, std::string_view etag) {
  for (const auto& t : parseTags(list))
    if (t.opaque == "*" || (!t.weak && t.opaque == etag)) return true;
  return false;
}

// Ignores the weak flag, so W/"a" does match "a".
bool weakMatch(std::string_view list, std::string_view etag) {
  for (const auto& t : parseTags(list))
    if (t.opaque == "*" || t.opaque == etag) return true;
  return false;
}

std::optional<std::int64_t> number(std::string_view s) {
  // Eighteen digits stay below the 64-bit maximum of about 9.2e18, so the sum below cannot
  // overflow. Signs are rejected as non-digits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// `none` leads to the whole file with 200, `unsatisfiable` to 416. Only `satisfiable` means that
// first and last were written.
enum class RangeKind { none, satisfiable, unsatisfiable };

// One byte range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". Several ranges or
// anything unparsable count as no range: the whole file is answered (RFC 9110 section 14.2).
RangeKind parseRange(std::string_view header, std::int64_t size, std::int64_t& first, std::int64_t& last) {
  header = trimOWS(header);
  if (header.size() < 6) return RangeKind::none;
  std::string unit(header.substr(0, 6));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes=") return RangeKind::none;
  std::string_view rangeSet = trimOWS(header.substr(6));
  if (rangeSet.find(',') != std::string_view::npos) return RangeKind::none;
  // Splits at the first dash; a further one, as in "1-2-3", lands in the second part, where
  // number() rejects it.
  auto dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return RangeKind::none;
  std::string_view a = trimOWS(rangeSet.substr(0, dash)), b = trimOWS(rangeSet.substr(dash + 1));
  // Suffix form: with size 1000, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0
  // to 999.
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return RangeKind::none;
    if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
    first = *suffix >= size ? 0 : size - *suffix;
    last = size - 1;
    return RangeKind::satisfiable;
  }
  auto from = number(a);
  if (!from) return RangeKind::none;
  std::optional<std::int64_t> to;
  if (!b.empty()) {
    to = number(b);
    // A reversed range such as "500-200" is invalid rather than unsatisfiable, so the whole file
    // is sent.
    if (!to || *to < *from) return RangeKind::none;
  }
  // Also catches every start in an empty file, so size - 1 below is never negative.
  if (*from >= size) return RangeKind::unsatisfiable;
  first = *from;
  // An open or too distant end stops at the last byte: with size 1000, "900-" and "900-5000" both
  // give 900 to 999.
  last = (!to || *to >= size) ? size - 1 : *to;
  return RangeKind::satisfiable;
}

}  // namespace

FilePlan planFileAnswer(const Entity& e, const FileRequest& r) {
  FilePlan p;
  p.length = e.size;
  // Section 13.2.2: the preconditions in their order of evaluation.
  if (!r.ifMatch.empty()) {
    if (!strongMatch(r.ifMatch, e.etag)) return {412, 0, 0, {}};
  } else if (auto since = parseHttpDate(r.ifUnmodifiedSince); !r.ifUnmodifiedSince.empty() && since) {
    // Reached only without If-Match; a date that does not parse is ignored. Equal times pass.
    if (e.modSeconds > *since) return {412, 0, 0, {}};
  }
  if (!r.ifNoneMatch.empty()) {
    if (weakMatch(r.ifNoneMatch, e.etag)) return {304, 0, 0, {}};
  } else if (auto since = parseHttpDate(r.ifModifiedSince); !r.ifModifiedSince.empty() && since) {
    // Equal times count as unmodified, so a client that sends back the Last-Modified value gets
    // 304.
    if (e.modSeconds <= *since) return {304, 0, 0, {}};
  }
  // Range handling is defined for GET only; If-Range makes it depend on the validator being
  // current (a date counts only when it is exactly the Last-Modified time).
  if (r.head || r.range.empty()) return p;
  if (!r.ifRange.empty()) {
    std::string_view v = trimOWS(r.ifRange);
    bool current = false;
    // A quote or W/ marks a tag, anything else is tried as a date. A weak tag is never current,
    // and a stale validator yields the full 200 answer, not an error.
    if (v.starts_with("\"") || v.starts_with("W/")) current = !v.starts_with("W/") && v == e.etag;
    else if (auto d = parseHttpDate(v)) current = *d == e.modSeconds;
    if (!current) return p;
  }
  std::int64_t first = 0, last = 0;
  switch (parseRange(r.range, e.size, first, last)) {
    case RangeKind::none:
      return p;
    case RangeKind::unsatisfiable:
      return {416, 0, 0, "bytes */" + std::to_string(e.size)};
    case RangeKind::satisfiable:
      break;
  }
  p.status = 206;
  p.offset = first;
  // Both ends are inclusive: 800 to 999 is 200 bytes, "bytes 800-999/1000".
  p.length = last - first + 1;
  p.contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(e.size);
  return p;
}

std::string httpDate(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // The names come from the tables above, so the process locale cannot change them. tm_wday and
  // tm_mon count from 0 and index them directly.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(trimOWS(text));
  if (s.empty()) return std::nullopt;
  // IMF-fixdate, the obsolete RFC 850 form and asctime's form.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, so fields set by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // Text left after the match rejects the format. timegm reads the fields as UTC: "Sun, 06 Nov
    // 1994 08:49:37 GMT" gives 784111777.
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

std::string contentDisposition(std::string_view name) {
  // One pass settles the form: report.pdf stays a token, a space forces quotes, and a byte outside
  // ASCII forces the extended form. An empty name is sent as empty quotes.
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x7f || (c < 0x20 && c != '\t')) ascii = false;
    bool tchar = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar || c >= 0x7f) token = false;
  }
  if (token) return "attachment; filename=" + std::string(name);
  if (ascii) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      // Unescaped, either character would end or alter the quoted string.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::string out = "attachment; filename*=utf-8''";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // attr-char of RFC 8187 section 3.2.1.
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Encodes byte by byte: é, the bytes C3 A9, becomes %C3%A9. A percent sign is not in the set
      // above, so it turns into %25 and cannot be mistaken for an escape.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace wl::sharing
