#pragma once
// The settings page: the tunnel modes, launch at log-on with its two start-up
// choices, the device identifier, the log-collection indicator and the
// version line with its hidden gesture.
#include <qcoro/qcorotask.h>

#include <QColor>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "kit/src/utils/signal.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace app {

// n ≤ 8: n asterisks; longer: the first and last 4 characters around
// min(n − 8, 20) asterisks.
QString maskSecureId(const QString& secureId);

namespace internal {

// The hidden gesture: five taps with no gap of more than 3 whole seconds.
class VersionTapCounter {
 public:
  // Counts a tap at local time `now`; true when it is the fifth (the count
  // then starts again).
  bool tap(const QDateTime& now);
  int count() const { return count_; }

 private:
  int count_ = 0;
  std::optional<QDateTime> last_;
};

class ToggleSwitch;

}  // namespace internal

class SettingsPopupView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPopupView(std::function<void()> onClose, QColor accent = QColor::fromRgba(0xFF08CFBB),
                             QWidget* parent = nullptr);
  ~SettingsPopupView() override;

  bool launchAtStartup() const { return launchAtStartup_; }
  bool autoConnectOnStartup() const { return autoConnectOnStartup_; }
  bool showWindowOnStartup() const { return showWindowOnStartup_; }
  int versionTapCount() const { return taps_.count(); }
  // The start-up choices have been read (after the first frame).
  bool isStartupStateLoaded() const { return loaded_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void retranslate();
  void drawModes();
  void drawLaunch();
  void drawLogCollection();
  QWidget* divider(const QString& objectName);

  void onVersionTap();
  void copyDeviceId();
  void chooseRouting(bool smart);
  static QCoro::Task<void> loadStartupState(QPointer<SettingsPopupView> self);
  static QCoro::Task<void> switchLaunch(QPointer<SettingsPopupView> self, bool on);
  static QCoro::Task<void> chooseShowWindow(QPointer<SettingsPopupView> self, bool on);
  static QCoro::Task<void> chooseAutoConnect(QPointer<SettingsPopupView> self, bool on);
  static QCoro::Task<void> activateLogCollection(QPointer<SettingsPopupView> self);
  static QCoro::Task<void> closeForRestart();

  std::function<void()> onClose_;
  QColor accent_;
  bool launchAtStartup_ = false;
  bool autoConnectOnStartup_ = false;
  bool showWindowOnStartup_ = true;
  internal::VersionTapCounter taps_;
  bool loadStarted_ = false;
  bool loaded_ = false;

  QLabel* title_ = nullptr;
  QToolButton* closeButton_ = nullptr;
  QLabel* clusterLabel_ = nullptr;
  internal::ToggleSwitch* clusterSwitch_ = nullptr;
  QLabel* antiLabel_ = nullptr;
  QLabel* antiDescription_ = nullptr;
  internal::ToggleSwitch* antiSwitch_ = nullptr;
  QWidget* routingBlock_ = nullptr;
  QWidget* routingDivider_ = nullptr;
  QLabel* routingTitle_ = nullptr;
  QLabel* routingDescription_ = nullptr;
  QPushButton* smartSegment_ = nullptr;
  QPushButton* globalSegment_ = nullptr;
  QLabel* launchTitle_ = nullptr;
  QLabel* launchDescription_ = nullptr;
  QLabel* launchLabel_ = nullptr;
  internal::ToggleSwitch* launchSwitch_ = nullptr;
  QWidget* launchOptions_ = nullptr;
  QCheckBox* showWindowCheck_ = nullptr;
  QLabel* showWindowDescription_ = nullptr;
  QCheckBox* autoConnectCheck_ = nullptr;
  QLabel* autoConnectDescription_ = nullptr;
  QLabel* deviceLabel_ = nullptr;
  QLabel* deviceDescription_ = nullptr;
  QLabel* deviceId_ = nullptr;
  QToolButton* copyButton_ = nullptr;
  QWidget* logBlock_ = nullptr;
  QLabel* logLabel_ = nullptr;
  QWidget* versionArea_ = nullptr;
  QLabel* version_ = nullptr;

  kit::EffectScope effects_;
};

}  // namespace app
