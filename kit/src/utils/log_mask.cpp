#include "kit/src/utils/log_mask.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kit::internal {
namespace {

enum : std::uint8_t {
  kHex = 1 << 0,
  kDigit = 1 << 1,
  kWord = 1 << 2,    // A-Z a-z 0-9 _
  kLocal = 1 << 3,   // e-mail local part: A-Z a-z 0-9 . _ % + -
  kDomain = 1 << 4,  // e-mail domain: A-Z a-z 0-9 . -
  kAlpha = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kHex | kDigit | kWord | kLocal | kDomain;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord | kLocal | kDomain | kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord | kLocal | kDomain | kAlpha;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  t['_'] = kWord | kLocal;
  t['.'] = kLocal | kDomain;
  t['-'] = kLocal | kDomain;
  t['%'] = kLocal;
  t['+'] = kLocal;
  return t;
}

constexpr auto kClasses = makeClasses();

inline bool has(std::string_view s, size_t i, std::uint8_t cls) {
  return (kClasses[static_cast<unsigned char>(s[i])] & cls) != 0;
}

inline bool contains(std::string_view s, char c) {
  return !s.empty() && std::memchr(s.data(), c, s.size()) != nullptr;
}

// Each pass writes its result to `out` and returns true only when something
// matched; otherwise `out` is left alone and the caller keeps its input.
class Rewriter {
 public:
  Rewriter(std::string_view in, std::string& out) : in_(in), out_(out) {}
  // Copies the input up to `upTo`, then `replacement`, and resumes at `resume`.
  void replace(size_t upTo, std::string_view replacement, size_t resume) {
    if (!changed_) {
      out_.clear();
      changed_ = true;
    }
    out_.append(in_.substr(copied_, upTo - copied_));
    out_.append(replacement);
    copied_ = resume;
  }
  void appendStars(size_t count) { out_.append(count, '*'); }
  bool finish() {
    if (changed_) out_.append(in_.substr(copied_));
    return changed_;
  }

 private:
  std::string_view in_;
  std::string& out_;
  size_t copied_ = 0;
  bool changed_ = false;
};

bool hexRun(std::string_view s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (!has(s, i, kHex)) return false;
  }
  return true;
}

bool isUuidAt(std::string_view s, size_t start) {
  return hexRun(s, start, 8) && s[start + 8] == '-' && hexRun(s, start + 9, 4) && s[start + 13] == '-' &&
         hexRun(s, start + 14, 4) && s[start + 18] == '-' && hexRun(s, start + 19, 4) && s[start + 23] == '-' &&
         hexRun(s, start + 24, 12);
}

// A UUID's first "-" stands 8 characters after its start, so only the hyphens
// need looking at.
bool maskUuids(std::string_view in, std::string& out) {
  constexpr size_t kLength = 36;
  if (in.size() < kLength || !contains(in, '-')) return false;
  Rewriter r(in, out);
  size_t from = 8;
  while (from + kLength - 8 <= in.size()) {
    const size_t dash = in.find('-', from);
    if (dash == std::string_view::npos || dash + kLength - 8 > in.size()) break;
    const size_t start = dash - 8;
    if (isUuidAt(in, start)) {
      r.replace(start + 8, "-****-****-****-************", start + kLength);
      from = start + kLength + 8;
    } else {
      from = dash + 1;
    }
  }
  return r.finish();
}

// Only whole runs count: a run is neither preceded nor followed by a hex digit.
// Looks 31 characters ahead first, so ordinary text is skipped in big steps.
bool maskLongHex(std::string_view in, std::string& out) {
  constexpr size_t kMin = 32;
  const size_t n = in.size();
  if (n < kMin) return false;
  Rewriter r(in, out);
  size_t i = 0;  // a run may start here: in[i - 1] is no hex digit
  while (i + kMin <= n) {
    const size_t last = i + kMin - 1;
    if (!has(in, last, kHex)) {
      i = last + 1;
      continue;
    }
    size_t first = last;
    while (first > i && has(in, first - 1, kHex)) --first;
    if (first > i) {
      i = first;
      continue;
    }
    size_t end = last + 1;
    while (end < n && has(in, end, kHex)) ++end;
    r.replace(i + 8, {}, end);
    r.appendStars(end - i - 8);
    i = end + 1;
  }
  return r.finish();
}

// Length of the digit run at `i`.
size_t digitsAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && has(s, j, kDigit)) ++j;
  return j - i;
}

// Match of an address starting at `start` (a digit after a non-word character).
// A group cannot give back digits: what follows a shorter group would be a digit,
// never the "." or the boundary the pattern needs, so every group is a whole run.
struct Ipv4Match {
  size_t firstGroupEnd;
  size_t addressEnd;  // where a port part would start
  size_t end;         // end of the match, port part included
};

bool matchIpv4(std::string_view s, size_t start, Ipv4Match& m) {
  const size_t n = s.size();
  size_t p = start;
  for (int group = 0; group < 4; ++group) {
    const size_t d = digitsAt(s, p);
    if (d == 0 || d > 3) return false;
    p += d;
    if (group == 0) m.firstGroupEnd = p;
    if (group < 3) {
      if (p >= n || s[p] != '.') return false;
      ++p;
    }
  }
  m.addressEnd = p;
  if (p < n && s[p] == ':') {
    const size_t port = digitsAt(s, p + 1);
    // A port glued to a letter or "_" fails its boundary; the address alone still
    // ends at a boundary, the ":".
    if (port > 0 && (p + 1 + port == n || !has(s, p + 1 + port, kWord))) {
      m.end = p + 1 + port;
      return true;
    }
  }
  if (p < n && has(s, p, kWord)) return false;
  m.end = p;
  return true;
}

// Every address has a "." right after its first group, so only the dots need
// looking at: each names one possible start, the digit run before it.
bool maskIpv4(std::string_view in, std::string& out) {
  if (in.size() < 7) return false;
  Rewriter r(in, out);
  size_t resume = 0;  // end of the previous match
  size_t dot = in.find('.', 1);
  while (dot != std::string_view::npos) {
    size_t start = dot;
    while (start > resume && dot - start < 4 && has(in, start - 1, kDigit)) --start;
    const size_t firstGroup = dot - start;
    Ipv4Match m{};
    if (firstGroup >= 1 && firstGroup <= 3 && (start == 0 || !has(in, start - 1, kWord)) &&
        matchIpv4(in, start, m)) {
      r.replace(m.firstGroupEnd, ".*.*.*", m.addressEnd);
      resume = m.end;
      dot = in.find('.', m.end);
      continue;
    }
    dot = in.find('.', dot + 1);
  }
  return r.finish();
}

// The local part cannot hold "@", so every match uses the first "@" after its
// start; the leftmost start is the start of the local run before that "@". The
// domain is greedy and gives back characters until it is followed by "." and
// two letters.
bool maskEmails(std::string_view in, std::string& out) {
  if (!contains(in, '@')) return false;
  Rewriter r(in, out);
  const size_t n = in.size();
  size_t resume = 0;  // end of the previous match
  size_t at = in.find('@');
  while (at != std::string_view::npos) {
    size_t start = at;
    while (start > resume && has(in, start - 1, kLocal)) --start;
    if (start < at) {
      size_t domainEnd = at + 1;
      while (domainEnd < n && has(in, domainEnd, kDomain)) ++domainEnd;
      size_t dot = std::string_view::npos;
      for (size_t q = domainEnd; q-- > at + 2;) {
        if (in[q] == '.' && q + 2 < n && has(in, q + 1, kAlpha) && has(in, q + 2, kAlpha)) {
          dot = q;
          break;
        }
      }
      if (dot != std::string_view::npos) {
        size_t end = dot + 1;
        while (end < n && has(in, end, kAlpha)) ++end;
        r.replace(start, "***@***.***", end);
        resume = end;
        at = in.find('@', end);
        continue;
      }
    }
    at = in.find('@', at + 1);
  }
  return r.finish();
}

}  // namespace

void appendSanitized(std::string& out, std::string_view text) {
  // Two scratch buffers take turns as a pass's output; they keep their capacity.
  thread_local std::string scratch[2];
  std::string_view current = text;
  int next = 0;
  for (auto pass : {maskUuids, maskLongHex, maskIpv4, maskEmails}) {
    if (pass(current, scratch[next])) {
      current = scratch[next];
      next ^= 1;
    }
  }
  out.append(current);
}

std::string sanitizeForFile(std::string_view text) {
  std::string out;
  appendSanitized(out, text);
  return out;
}

}  // namespace kit::internal
