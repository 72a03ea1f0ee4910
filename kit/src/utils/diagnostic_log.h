#pragma once
// The text of a diagnostic log as it is sent to support: the diagnostic
// report, then the application log, and the names it travels under.
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "kit/src/utils/clock.h"

namespace kit {

// Local time as 2025-03-05T14-07-09, and the names made from it.
struct DiagnosticLogNames {
  QString stamp;
  QString logName;      // "tolvovpn_diag_" stamp ".log": the archive's one entry
  QString archiveName;  // "tolvovpn_diag_" stamp ".zip"
};
DiagnosticLogNames diagnosticLogNames(Clock::TimePoint at);

// The report, an empty line, the separator line, an empty line, then the log
// as it is, or a line saying there is none. No line feed is added after it.
QString diagnosticLogText(const QString& report, const QString& log);

// Reads the application log, then collects the report, and joins them; UTF-8.
// Never fails: a log that cannot be read counts as empty.
QCoro::Task<QByteArray> collectDiagnosticLogText();

}  // namespace kit
