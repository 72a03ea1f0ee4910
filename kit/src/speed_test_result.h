#pragma once
// The latency probe's result text of a node, field speedTestResult:
//   "success,<score>,<ms>"  answered; score 1 (slowest of the run) to 10 (fastest)
//   "failed"                probed, no answer in time or the connection failed
//   ""                      never probed
// and its parsed form, which the server list reads.
#include <optional>
#include <string>
#include <string_view>

namespace kit {

enum class SpeedTestResultType { success, failed, unknown };

// "SpeedTestResultType.success", "SpeedTestResultType.failed", ...
std::string_view toString(SpeedTestResultType type);

struct SpeedTestResult {
  SpeedTestResultType type = SpeedTestResultType::unknown;
  int score = 0;  // 0 unless success
  std::optional<int> latencyMs;

  static constexpr std::string_view kSuccessPrefix = "success,";
  static constexpr std::string_view kFailedText = "failed";

  // Never throws: a text of any other form is unknown.
  static SpeedTestResult parse(std::string_view text);
  // "success," score "," milliseconds.
  static std::string successText(int score, long long milliseconds);

  bool operator==(const SpeedTestResult&) const = default;
};

}  // namespace kit
