/*
 * A widget for the settings page that holds no behaviour of its own: it owns a SettingsState,
 * passes user input to it and draws from what it reports. build() creates the child widgets whose
 * raw pointers the fields keep, and they stay null until it runs. drawModes, drawLaunch and
 * drawLogCollection each refresh one part of the page. copyDeviceId and showRestartDialog are the
 * view's side of the state's device-identifier and restart paths.
 */
#pragma once
// The settings page: the tunnel modes, launch at log-on with its two start-up
// choices, the device identifier, the log-collection indicator and the
// version line with its hidden gesture.
#include <QColor>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/pages/settings_state.h"
#include "kit/src/utils/signal.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace app {

class IconButton;
class ToggleSwitch;

class SettingsPopupView : public QWidget {
  Q_OBJECT
 public:
  // The accent is an ARGB value read through QColor::fromRgba, and onClose is kept in onClose_.
  explicit SettingsPopupView(std::function<void()> onClose, QColor accent = QColor::fromRgba(0xFF08CFBB),
                             QWidget* parent = nullptr);
  ~SettingsPopupView() override;

  // What the page shows and forwards to; seen by tests.
  SettingsState& state() const { return *state_; }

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

  void copyDeviceId();
  void showRestartDialog();

  std::function<void()> onClose_;
  QColor accent_;
  // state() dereferences this without a check, so it must be set for the view's whole life.
  std::unique_ptr<SettingsState> state_;
  bool openQueued_ = false;

  QLabel* title_ = nullptr;
  IconButton* closeButton_ = nullptr;
  QLabel* clusterLabel_ = nullptr;
  ToggleSwitch* clusterSwitch_ = nullptr;
  QLabel* antiLabel_ = nullptr;
  QLabel* antiDescription_ = nullptr;
  ToggleSwitch* antiSwitch_ = nullptr;
  QWidget* routingBlock_ = nullptr;
  QWidget* routingDivider_ = nullptr;
  QLabel* routingTitle_ = nullptr;
  QLabel* routingDescription_ = nullptr;
  QPushButton* smartSegment_ = nullptr;
  QPushButton* globalSegment_ = nullptr;
  QLabel* launchTitle_ = nullptr;
  QLabel* launchDescription_ = nullptr;
  QLabel* launchLabel_ = nullptr;
  ToggleSwitch* launchSwitch_ = nullptr;
  QWidget* launchOptions_ = nullptr;
  QCheckBox* showWindowCheck_ = nullptr;
  QLabel* showWindowDescription_ = nullptr;
  QCheckBox* autoConnectCheck_ = nullptr;
  QLabel* autoConnectDescription_ = nullptr;
  QLabel* deviceLabel_ = nullptr;
  QLabel* deviceDescription_ = nullptr;
  QLabel* deviceId_ = nullptr;
  IconButton* copyButton_ = nullptr;
  QWidget* logBlock_ = nullptr;
  QLabel* logLabel_ = nullptr;
  QWidget* versionArea_ = nullptr;
  QLabel* version_ = nullptr;

  // Members are destroyed in reverse order of declaration, so the effects in this scope end before
  // state_ and the widget pointers declared above it.
  kit::EffectScope effects_;
};

}  // namespace app
