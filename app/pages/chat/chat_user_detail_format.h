#pragma once
// What the user detail page shows of a chat user and the user's devices, as
// plain data: the dates, a device card's symbol, title, subtitle, tunnel
// line, information rows and latency chips. Device fields come from other
// machines: they are plain text, cut to a bound, never markup.
#include <QColor>
#include <QString>
#include <QTimeZone>
#include <vector>

#include "TolvoAPI.pb.h"

namespace app::chat {

// At most this many latency chips per device; the heading counts them all.
inline constexpr int kMaxLatencyChips = 20;
// A field longer than this many UTF-16 units is shown cut, with "…".
inline constexpr int kMaxShownField = 512;

// "-" below 1, else YYYY-MM-DD (year unpadded) in `zone`.
QString fmtDate(qint64 ms, const QTimeZone& zone);
// "-" below 1, else YYYY-MM-DD HH:mm (24-hour clock) in `zone`.
QString fmtDateTime(qint64 ms, const QTimeZone& zone);
// The same in the system's zone.
QString fmtDate(qint64 ms);
QString fmtDateTime(qint64 ms);

// Wire text to QString, cut at kMaxShownField.
QString shownField(const std::string& text);

// The device symbol (a bootstrap-icons name) for an operating-system kind:
// a phone for iOS and macOS, a desktop for Windows, else an Android phone.
QString deviceSymbol(const QString& osType);
// The model, else the name, else tr("profile_unknownDevice").
QString deviceTitle(const ChatDeviceInfo& device);
// The system and its version, and "  ·  v" with the client version when known.
QString deviceSubtitle(const ChatDeviceInfo& device);
// "VPN: " node " (" country ")" while connected (the node by name, else by
// address); tr("profile_vpnDisconnected") otherwise.
QString tunnelText(const ChatDeviceInfo& device);

struct InfoRow {
  QString icon;
  QString label;  // "IP", "Lang", "TZ", "Active", "ID": never translated
  QString value;
  bool mono = false;
  bool operator==(const InfoRow&) const = default;
};
// The rows that have a value, in their order; the "ID" row last.
std::vector<InfoRow> infoRows(const ChatDeviceInfo& device, const QTimeZone& zone);
std::vector<InfoRow> infoRows(const ChatDeviceInfo& device);

struct LatencyChip {
  QString text;
  QColor colour;  // the text's; the fill takes it at 8 %, the border at 20 %
};
// The colour of a latency: grey at half opacity for a failed probe (below
// 0), green below 100, amber below 200, orange from 200.
QColor latencyColour(qint32 pingMs);
// The first kMaxLatencyChips results, in the order received.
std::vector<LatencyChip> latencyChips(const ChatDeviceInfo& device);
// The colour at a share of its opacity (the chip's fill and border).
QColor atOpacity(const QColor& colour, double share);

}  // namespace app::chat
