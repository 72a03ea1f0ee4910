#pragma once
// The page shown while the start-up runs and after it failed: empty, with a
// dialog that tells why the start failed and asks for a screenshot of it.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/src/bootstrap.h"
#include "app/ui/app_dialog.h"

namespace app {

class BootstrapFallbackScreen : public QWidget {
  Q_OBJECT
 public:
  using Failure = std::shared_ptr<const BootstrapStepFailure>;

  // `onClose` runs when the dialog's only button closes it.
  explicit BootstrapFallbackScreen(Failure failure = nullptr, std::function<void()> onClose = {},
                                   QWidget* parent = nullptr);

  // A different failure schedules the dialog again; the same one changes nothing.
  void setFailure(Failure failure);
  const Failure& failure() const { return failure_; }

  bool dialogScheduled() const { return dialogScheduled_; }
  AppDialog* dialog() const { return dialog_; }

  static QString dialogTitle(const BootstrapStepFailure& failure);
  static QString dialogBody(const BootstrapStepFailure& failure);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void takePlace();
  void showDialogIfNeeded();
  void openDialog();

  Failure failure_;
  std::function<void()> onClose_;
  bool dialogScheduled_ = false;
  bool inserted_ = false;
  QPointer<AppDialog> dialog_;
};

}  // namespace app
