/*
 * Turns a chat user's device record into the strings, rows and colours the user detail page draws.
 * Text fields from the record pass through shownField, which converts them and cuts them to
 * kMaxShownField UTF-16 units. The date functions share one formatter that takes an explicit zone,
 * and the overloads without a zone pass the system zone. infoRows and latencyChips build ordered
 * lists that skip absent fields, and each chip takes its colour from latencyColour, which uses
 * atOpacity for failed probes.
 */
#include "app/pages/chat/chat_user_detail_format.h"

#include <QDateTime>

#include "app/pages/chat/chat_common.h"
#include "app/src/localization.h"
#include "app/ui/theme.h"

namespace app::chat {

namespace {

// Both date forms come from here: an empty format gives the date alone, and any other format
// appends the time after a space. Zero and negative times give "-", the not-set marker.
QString formatAt(qint64 ms, const QTimeZone& zone, const QString& format) {
  if (ms < 1) return QStringLiteral("-");
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, zone);
  // Beyond what a date can hold there is no date to show.
  if (!at.isValid()) return QStringLiteral("-");
  // The date is assembled by hand rather than with a date format so the year is never padded:
  // month 3 becomes "03", but year 999 stays "999".
  const QDate day = at.date();
  // The year unpadded, the rest to two digits.
  QString text = QString::number(day.year()) + u'-' + QStringLiteral("%1").arg(day.month(), 2, 10, QChar(u'0')) +
                 u'-' + QStringLiteral("%1").arg(day.day(), 2, 10, QChar(u'0'));
  if (!format.isEmpty()) text += u' ' + at.time().toString(format);
  return text;
}

}  // namespace

QString fmtDate(qint64 ms, const QTimeZone& zone) { return formatAt(ms, zone, {}); }
QString fmtDateTime(qint64 ms, const QTimeZone& zone) { return formatAt(ms, zone, QStringLiteral("HH:mm")); }
QString fmtDate(qint64 ms) { return fmtDate(ms, QTimeZone::systemTimeZone()); }
QString fmtDateTime(qint64 ms) { return fmtDateTime(ms, QTimeZone::systemTimeZone()); }

QString shownField(const std::string& text) {
  QString shown = fromWire(text);
  if (shown.size() > kMaxShownField) {
    // Not inside a surrogate pair.
    qsizetype cut = kMaxShownField;
    // With the limit of 512, if unit 511 is the first half of a pair the cut moves to 511, so the
    // text ends on a whole character before the ellipsis.
    if (shown.at(cut - 1).isHighSurrogate()) --cut;
    shown = shown.left(cut) + u'…';
  }
  return shown;
}

QString deviceSymbol(const QString& osType) {
  // Matches substrings of the lowercased kind, so "iOS" and "macOS" both hit the first test; any
  // other kind, empty included, falls back to the Android symbol.
  const QString os = osType.toLower();
  if (os.contains(u"ios") || os.contains(u"mac")) return QStringLiteral("phone");
  if (os.contains(u"windows")) return QStringLiteral("pc-display");
  return QStringLiteral("android2");
}

QString deviceTitle(const ChatDeviceInfo& device) {
  if (!device.devicemodel().empty()) return shownField(device.devicemodel());
  if (!device.devicename().empty()) return shownField(device.devicename());
  return tr("profile_unknownDevice");
}

QString deviceSubtitle(const ChatDeviceInfo& device) {
  QString text = shownField(device.ostype()) + u' ' + shownField(device.osversion());
  if (!device.appversion().empty()) text += QStringLiteral("  ·  v") + shownField(device.appversion());
  return text;
}

QString tunnelText(const ChatDeviceInfo& device) {
  if (!device.isvpnconnected()) return tr("profile_vpnDisconnected");
  // The name wins, and an empty name falls back to the address even when that is empty too.
  const QString node = !device.connectednodename().empty() ? shownField(device.connectednodename())
                                                           : shownField(device.connectednodeip());
  return QStringLiteral("VPN: ") + node + QStringLiteral(" (") + shownField(device.connectednodecountry()) + u')';
}

// A row is added only when its field is set (text non-empty, time above 0), always in the same
// order, and only the ID row is marked mono.
std::vector<InfoRow> infoRows(const ChatDeviceInfo& device, const QTimeZone& zone) {
  std::vector<InfoRow> rows;
  if (!device.clientip().empty()) {
    QString value = shownField(device.clientip());
    if (!device.country().empty()) value += QStringLiteral("  ·  ") + shownField(device.country());
    rows.push_back({QStringLiteral("globe"), QStringLiteral("IP"), value});
  }
  if (!device.language().empty()) {
    rows.push_back({QStringLiteral("translate"), QStringLiteral("Lang"), shownField(device.language())});
  }
  if (!device.timezone().empty()) {
    rows.push_back({QStringLiteral("clock"), QStringLiteral("TZ"), shownField(device.timezone())});
  }
  if (device.lastactive() > 0) {
    rows.push_back({QStringLiteral("clock-history"), QStringLiteral("Active"), fmtDateTime(device.lastactive(), zone)});
  }
  if (!device.deviceid().empty()) {
    rows.push_back({QStringLiteral("fingerprint"), QStringLiteral("ID"), shownField(device.deviceid()), true});
  }
  return rows;
}

std::vector<InfoRow> infoRows(const ChatDeviceInfo& device) { return infoRows(device, QTimeZone::systemTimeZone()); }

QColor latencyColour(qint32 pingMs) {
  // For example, -1 gives the inactive grey at half its opacity, 99 the fast colour, 100 the
  // medium one and 200 the slow one.
  if (pingMs < 0) return atOpacity(theme::kInactiveGrey, 0.5);
  if (pingMs < 100) return theme::kLatencyFast;
  if (pingMs < 200) return theme::kLatencyMedium;
  return theme::kLatencySlow;
}

std::vector<LatencyChip> latencyChips(const ChatDeviceInfo& device) {
  std::vector<LatencyChip> chips;
  // With 25 results only the first 20 become chips.
  const int shown = std::min(device.nodespeeds_size(), kMaxLatencyChips);
  chips.reserve(static_cast<std::size_t>(shown));
  for (int i = 0; i < shown; ++i) {
    const NodeSpeedResult& result = device.nodespeeds(i);
    const QString name = !result.nodename().empty() ? shownField(result.nodename()) : shownField(result.nodeip());
    // A failed probe shows a cross instead of a figure; 87 gives "87ms".
    const QString figure = result.pingms() < 0 ? QStringLiteral("✗") : QString::number(result.pingms()) + QStringLiteral("ms");
    chips.push_back({name + u' ' + figure, latencyColour(result.pingms())});
  }
  return chips;
}

QColor atOpacity(const QColor& colour, double share) {
  QColor c = colour;
  // Scales the existing alpha instead of replacing it: alpha 0.8 at share 0.5 gives 0.4.
  c.setAlphaF(static_cast<float>(colour.alphaF() * share));
  return c;
}

}  // namespace app::chat
