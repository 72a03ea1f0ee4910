#pragma once
// Whether the Visual C++ runtime of the machine's architecture is installed,
// and the dialog that offers to leave, go on, or fetch it and leave.
#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>

class QWidget;

namespace app {

class VCRuntimeChecker {
 public:
  VCRuntimeChecker() = delete;

  // How long reg may take, as for the other registry reads; one that takes
  // longer is ended.
  static constexpr std::chrono::seconds kQueryLimit{10};

  // True when reg finds the runtime key, and when reg cannot run at all or
  // does not answer within kQueryLimit.
  static QCoro::Task<bool> isVCRuntimeInstalled();

  // Completes when the dialog closes (unless the process ends first).
  static QCoro::Task<void> showVCRuntimeDialog(QWidget* context);

  // "arm64", "x86" or "x64", from PROCESSOR_ARCHITECTURE (case-sensitive).
  static QString getCurrentArchitecture();
  // https://<TOLVO_RUNTIME_LINK_HOST>/vs/17/release/vc_redist.<arch>.exe
  static QString getDownloadUrl();
  // Opens the link in the browser when it can; errors are swallowed.
  static QCoro::Task<void> launchDownload(QString url);
};

}  // namespace app
