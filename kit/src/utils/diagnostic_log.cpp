/*
 * Names the diagnostic log by local time and joins the collector's report and the application log
 * into one UTF-8 text. The log is read before the report is awaited; a read that throws is treated
 * like an empty log, so the text then carries the line saying there is no log content.
 */
#include "kit/src/utils/diagnostic_log.h"

#include <QDateTime>

#include "kit/src/utils/diagnostic_collector.h"
#include "kit/src/utils/log.h"

namespace kit {

DiagnosticLogNames diagnosticLogNames(Clock::TimePoint at) {
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  DiagnosticLogNames names;
  // The time part uses hyphens, so the stamp holds no colons: 14:07:09 becomes 14-07-09, in both
  // names alike.
  names.stamp = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd'T'HH-mm-ss"));
  names.logName = QStringLiteral("tolvovpn_diag_") + names.stamp + QStringLiteral(".log");
  names.archiveName = QStringLiteral("tolvovpn_diag_") + names.stamp + QStringLiteral(".zip");
  return names;
}

QString diagnosticLogText(const QString& report, const QString& log) {
  return report + QStringLiteral("\n") + QStringLiteral("\n") + QStringLiteral("========== APPLICATION LOGS ==========") +
         QStringLiteral("\n") + QStringLiteral("\n") +
         (log.isEmpty() ? QStringLiteral("(No log file content available.)") : log);
}

QCoro::Task<QByteArray> collectDiagnosticLogText() {
  QString log;
  try {
    auto reading = Logger::getLogContent();
    log = co_await std::move(reading);
  } catch (...) {
    log.clear();  // unreadable counts as empty
  }
  auto collecting = DiagnosticCollector::collect();
  const QString report = co_await std::move(collecting);
  co_return diagnosticLogText(report, log).toUtf8();
}

}  // namespace kit
