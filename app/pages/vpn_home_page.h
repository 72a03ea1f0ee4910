#pragma once
// The home screen as drawn: health banner, header, and the main area with
// the title, the status line, the connect button and the server section.
// The behaviour is VpnHomeState's; this page draws it and hands it the taps.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/pages/vpn_home_state.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/signal.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QFrame;

namespace app {

class Badge;
class ElidedLabel;
class IconButton;
class TapArea;
class VpnConnectButton;

class VpnHomePage : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kSpinnerInterval = std::chrono::milliseconds(500);
  static constexpr auto kTitleTapWindow = std::chrono::seconds(2);
  static constexpr int kDeveloperModeTaps = 5;
  static constexpr auto kStatusFade = std::chrono::milliseconds(300);

  explicit VpnHomePage(QWidget* parent = nullptr);
  ~VpnHomePage() override;

  VpnHomeState& state() { return *state_; }

  // Drawing state, for tests.
  int statusTextVersion() const { return statusTextVersion_; }
  QString statusText() const;
  QString shownStatusText() const;  // as cut to the width
  QColor statusColour() const;
  double statusFadeProgress() const;
  int titleTapCount() const { return titleTapCount_; }
  int spinnerFrameIndex() const { return spinnerFrameIndex_; }
  bool spinnerRunning() const { return spinnerTimer_ != nullptr; }
  bool isCompact() const { return compact_; }
  // The main area's available height in units.
  double mainAreaHeightUnits() const;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildBanner(QVBoxLayout* column);
  void buildHeader(QVBoxLayout* column);
  void buildMainArea(QVBoxLayout* column);
  QWidget* buildServerSection();

  void drawProcessing();
  void drawStatus();
  void drawServer();
  void drawBanner();
  void drawBadge();
  void applyMetrics();

  void onTitleTapped();
  void toggleFavorite();
  void startSpinnerTimer();
  void afterNextFrame(std::function<void()> callback);
  void runAfterFrameCallbacksSoon();

  std::unique_ptr<VpnHomeState> state_;
  kit::EffectScope effects_;
  bool opened_ = false;

  QFrame* banner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  IconButton* supportButton_ = nullptr;
  Badge* badge_ = nullptr;
  IconButton* settingsButton_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* mainArea_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* status_ = nullptr;  // the .cpp's StatusText
  QWidget* statusGap_ = nullptr;
  VpnConnectButton* button_ = nullptr;
  IconButton* favoriteButton_ = nullptr;
  TapArea* serverSelector_ = nullptr;
  ElidedLabel* serverTitle_ = nullptr;
  ElidedLabel* serverSubtitle_ = nullptr;

  bool compact_ = false;
  int spinnerFrameIndex_ = 0;
  std::unique_ptr<kit::Timer> spinnerTimer_;
  bool spinnerStoppedForGood_ = false;
  int titleTapCount_ = 0;
  std::unique_ptr<kit::Timer> titleTapTimer_;
  int statusTextVersion_ = 0;
  QString lastStatusText_;
  std::vector<std::function<void()>> afterFrame_;
  bool framePending_ = false;
};

}  // namespace app
