#pragma once
// The start-up sequence: fixed, named steps run one after another, each logged,
// timed and limited, with every failure turned into a BootstrapStepFailure.
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace app {

class BootstrapStepFailure : public std::runtime_error {
 public:
  BootstrapStepFailure(QString stepId, QString stepLabel, QString reason, QString detail, bool timedOut);

  const QString& stepId() const { return stepId_; }
  const QString& stepLabel() const { return stepLabel_; }
  const QString& reason() const { return reason_; }
  const QString& detail() const { return detail_; }
  bool timedOut() const { return timedOut_; }

  // Four lines: step, name, reason, detail. Also the failure's text form.
  QString screenshotText() const;

 private:
  QString stepId_;
  QString stepLabel_;
  QString reason_;
  QString detail_;
  bool timedOut_;
};

inline constexpr auto kBootstrapStepLimit = std::chrono::seconds(5);
inline const QString kBootstrapTotalId = QStringLiteral("bootstrap_total");

QString bootstrapStepLabel(const QString& stepId);

// The text of an error as the sequence reports it.
QString errorText(std::exception_ptr error);

// Writes to the debugging log under MAIN, then as a warning to the application log.
void logBootstrap(const QString& message, std::exception_ptr error, const QString& stackTrace = {});

using StepAction = std::function<QCoro::Task<void>()>;

// Runs one step: logs its start and completion, waits for it within the limit
// (the limit stops the waiting, not the step) and throws BootstrapStepFailure.
QCoro::Task<void> runBootstrapStep(QString stepId, StepAction action,
                                   std::optional<std::chrono::milliseconds> limit = kBootstrapStepLimit);

// The whole sequence; resolves the support directory on its way.
QCoro::Task<void> bootstrapApp();

namespace internal {
// Logs the usage event "config_loaded_successfully" the first time the client
// configuration is present (at once when it already is), then stops watching.
void watchFirstClientConfig();
// Step init_system_tray's action: waits for the tray manager's initialize at
// most kTrayStepLimit, then completes with a warning while the attempts go on.
// A failure, in time or later, is printed to the console ("托盘图标创建失败: "
// + the text) and not passed on.
inline constexpr auto kTrayStepLimit = kBootstrapStepLimit;
QCoro::Task<void> initSystemTray();
// The step init_system_tray as the sequence runs it.
QCoro::Task<void> runSystemTrayStep();
}  // namespace internal

}  // namespace app
