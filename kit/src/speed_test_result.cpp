/*
 * Reads and writes the text form of a speed test result: the success prefix followed by a score
 * and an optional comma-separated number of milliseconds, or the exact failure text. Any other
 * text parses to the default result. `successText` writes the form that `parse` reads back, and
 * `split` and `readInteger` are the only parsing helpers.
 */
#include "kit/src/speed_test_result.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace kit {
namespace {

// The same six blank characters as the C locale's isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer with an optional sign and surrounding blanks; anything
// else (a fraction, a letter, an empty piece, out of range) is unreadable.
std::optional<int> readInteger(std::string_view piece) {
  while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
  // `from_chars` refuses a '+', so one leading plus is dropped here, and "+-5" or "++5" is still
  // refused.
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && (piece.front() == '-' || piece.front() == '+')) return std::nullopt;
  }
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  // Reading into 64 bits and then checking the range turns "3000000000" into nullopt instead of a
  // wrapped value.
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// Always returns at least one piece: "" gives {""}, and "5," gives {"5", ""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view toString(SpeedTestResultType type) {
  switch (type) {
    case SpeedTestResultType::success:
      return "SpeedTestResultType.success";
    case SpeedTestResultType::failed:
      return "SpeedTestResultType.failed";
    case SpeedTestResultType::unknown:
      break;
  }
  // The unknown type and any value outside the enum both end here.
  return "SpeedTestResultType.unknown";
}

SpeedTestResult SpeedTestResult::parse(std::string_view text) {
  if (text.substr(0, kSuccessPrefix.size()) == kSuccessPrefix) {
    const std::vector<std::string_view> pieces = split(text.substr(kSuccessPrefix.size()), ',');
    // `pieces[0]` always exists because `split` never returns an empty list.
    if (const std::optional<int> score = readInteger(pieces[0])) {
      // An unreadable or missing second piece still makes a success, just with no milliseconds,
      // and pieces after the second are ignored.
      return {SpeedTestResultType::success, *score, pieces.size() >= 2 ? readInteger(pieces[1]) : std::nullopt};
    }
  }
  // The failure text must match exactly, with no blanks around it.
  if (text == kFailedText) return {SpeedTestResultType::failed, 0, std::nullopt};
  return {};
}

std::string SpeedTestResult::successText(int score, long long milliseconds) {
  return std::string(kSuccessPrefix) + std::to_string(score) + ',' + std::to_string(milliseconds);
}

}  // namespace kit
