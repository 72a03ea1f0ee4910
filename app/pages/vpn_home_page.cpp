/*
 * Builds the VPN home screen and binds it to a VpnHomeState. From top to bottom the screen holds a
 * health banner, a header with support and settings buttons, and a scrolling main area with the
 * title, status line, connect button and server box. The page gives the state a set of hooks, each
 * holding a QPointer to the page so it does nothing once the page is gone. The state asks for
 * redraws of the processing flag and the badge through redrawRequested. Four kit effects redraw
 * the status, server, banner and badge from the signals they read. The state is opened once,
 * either on a queued call after the first parent change or at the first show. Callbacks queued
 * with afterNextFrame run after the next paint, or on the next event-loop turn when no paint is
 * coming.
 */
#include "app/pages/vpn_home_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <utility>

#include "app/pages/chat/chat_home_page.h"
#include "app/pages/home_layout.h"
#include "app/pages/settings_popup_view.h"
#include "app/pages/update_dialog.h"
#include "app/pages/vpn_connect_button.h"
#include "app/pages/vpn_locations_page.h"
#include "app/src/localization.h"
#include "app/src/vc_runtime_checker.h"
#include "app/src/windows_environment_checker.h"
#include "app/src/user.h"
#include "app/ui/badge.h"
#include "app/ui/elided_label.h"
#include "app/ui/focus_tap_area.h"
#include "app/ui/haptics.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_scroll.h"
#include "app/ui/page_stack.h"
#include "app/ui/tap_area.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/vpn_health_monitor.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {

using S = WindowsScaler;

namespace {

// The status line: bold, centred, one line with an ellipsis; a new text
// cross-fades in over the old one.
class StatusText : public QWidget {
 public:
  explicit StatusText(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("homeStatusText"));
    setFont(S::font(home::kStatusFontSize, QFont::Bold));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The layout may give any width, and the text is then elided. The height is one font line plus
    // 4 units.
    setFixedHeight(fontMetrics().height() + S::px(4));
  }

  // Returns whether the text changed.
  bool show(const QString& text, const QColor& colour, bool animate) {
    // The same text and colour changes nothing and does not restart a fade.
    if (text == text_ && colour == colour_) return false;
    const bool textChanged = text != text_;
    previous_ = text_;
    previousColour_ = colour_;
    text_ = text;
    colour_ = colour;
    // A colour-only change repaints at once without starting a fade.
    if (textChanged && animate) {
      fadeStart_ = kit::clock().steadyNow();
      fading_ = true;
      // Ticks about every 16 ms and stops itself once the fade is complete, after a last repaint.
      timer_ = kit::clock().periodic(std::chrono::milliseconds(16), [this] {
        if (progress() >= 1.0) {
          fading_ = false;
          timer_.reset();
        }
        update();
      });
    } else if (textChanged) {
      // Without animation, any fade under way is dropped, so the new text shows at full opacity.
      fading_ = false;
      timer_.reset();
    }
    update();
    return textChanged;
  }

  double progress() const {
    if (!fading_) return 1.0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(kit::clock().steadyNow() - fadeStart_);
    // The fade runs from 0 to 1 over kStatusFade. For example, if kStatusFade were 300 ms, 150 ms
    // in would give 0.5, and both texts would be drawn at half opacity.
    return std::clamp(static_cast<double>(elapsed.count()) / VpnHomePage::kStatusFade.count(), 0.0, 1.0);
  }
  const QString& text() const { return text_; }
  const QColor& colour() const { return colour_; }
  QString shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double t = progress();
    const auto draw = [&](const QString& text, QColor colour, double opacity) {
      if (text.isEmpty() || opacity <= 0) return;
      p.setOpacity(opacity);
      p.setPen(colour);
      p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, fontMetrics().elidedText(text, Qt::ElideRight, width()));
    };
    // The old text is drawn only while fading, and empty texts are skipped, so a text that follows
    // an empty one simply fades in.
    if (t < 1.0) draw(previous_, previousColour_, 1.0 - t);
    draw(text_, colour_, t);
  }

 private:
  QString text_;
  QColor colour_;
  QString previous_;
  QColor previousColour_;
  bool fading_ = false;
  kit::Clock::SteadyTimePoint fadeStart_{};
  std::unique_ptr<kit::Timer> timer_;
};

// Relies on status_ being the StatusText made in buildMainArea.
StatusText& statusOf(QWidget* status) { return *static_cast<StatusText*>(status); }

IconButton* headerButton(const QString& objectName, const QString& icon, QWidget* parent) {
  // Header buttons share the 22-unit icon, the frame and the 44-unit box.
  auto* b = new IconButton(icon, theme::kText, 22, {}, parent);
  b->setObjectName(objectName);
  b->setFramed(true);
  b->setBoxUnits(44);
  return b;
}

}  // namespace

VpnHomePage::VpnHomePage(QWidget* parent) : QWidget(parent), state_(std::make_unique<VpnHomeState>()) {
  // Each build step appends to the column, so the banner, header and main area stack in this
  // order.
  auto* column = setUpPageColumn(this, QStringLiteral("vpnHomePage"));
  buildBanner(column);
  buildHeader(column);
  buildMainArea(column);

  QPointer<VpnHomePage> self(this);
  VpnHomeState::PageHooks hooks;
  hooks.showLocationSelector = [self] {
    if (!self) return;
    if (PageStack* stack = PageStack::of(self)) stack->push(new VpnLocationsPage(theme::kAccent));
  };
  hooks.showSettingsPopup = [self] {
    PageStack* stack = self ? PageStack::of(self) : nullptr;
    if (!stack) return;
    // The close button pops the page it belongs to.
    auto page = std::make_shared<QPointer<QWidget>>();
    auto* settings = new SettingsPopupView(
        [page] {
          if (!*page) return;
          if (auto* pages = PageStack::of(*page)) pages->popPage(*page);
        },
        theme::kAccent);
    *page = settings;
    stack->push(settings);
  };
  hooks.showTelegramSupport = [self](std::function<void()> closed) {
    PageStack* stack = self ? PageStack::of(self) : nullptr;
    if (stack) stack->push(new chat::ChatHomePage(std::move(closed)));
  };
  hooks.afterNextFrame = [self](std::function<void()> callback) {
    if (self) self->afterNextFrame(std::move(callback));
  };
  hooks.startSpinnerTimer = [self] {
    if (self) self->startSpinnerTimer();
  };
  hooks.showErrorDialog = [self](const ErrorDialogConfig& config) {
    if (self) showErrorDialog(config, OverlayHost::of(self));
  };
  hooks.showUpdateDialog = [self](const UpdateInfo& info) {
    if (self) UpdateDialog(info).show(self);
  };
  hooks.showVCRuntimeDialog = [self] {
    // The VC runtime check is a coroutine, handed to kit::detached because the hook returns
    // nothing.
    if (self) kit::detached(VCRuntimeChecker::showVCRuntimeDialog(self));
  };
  hooks.showEnvironmentWarnings = [self](const QList<WindowsEnvironmentWarning>& warnings) {
    if (self) WindowsEnvironmentChecker::showWarningDialog(self, warnings);
  };
  state_->setHooks(std::move(hooks));
  // The processing flag is drawn only here and at construction; the badge is also drawn by its own
  // effect. The page as context ends the connection when the page is destroyed.
  connect(state_.get(), &VpnHomeState::redrawRequested, this, [this] {
    drawProcessing();
    drawBadge();
  });

  // What the page shows, each part redrawn when what it reads changes.
  effects_.add(kit::effect([this] { drawStatus(); }));
  effects_.add(kit::effect([this] { drawServer(); }));
  effects_.add(kit::effect([this] { drawBanner(); }));
  effects_.add(kit::effect([this] { drawBadge(); }));
  // The first drawing of the processing flag; later ones come through redrawRequested.
  drawProcessing();
}

VpnHomePage::~VpnHomePage() {
  // The effects are disposed first so that no draw runs against widgets being torn down. The
  // timers are then stopped, queued after-frame callbacks are dropped without running, and the
  // state is closed last.
  effects_.dispose();
  spinnerTimer_.reset();
  titleTapTimer_.reset();
  afterFrame_.clear();
  state_->close();
}

// ---- Building

void VpnHomePage::buildBanner(QVBoxLayout* column) {
  banner_ = new QFrame(this);
  banner_->setObjectName(QStringLiteral("healthBanner"));
  banner_->setAttribute(Qt::WA_StyledBackground);
  banner_->setStyleSheet(QStringLiteral("#healthBanner{background:%1;}").arg(theme::kBannerBackground.name()));
  auto* row = new QHBoxLayout(banner_);
  row->setContentsMargins(S::px(12), S::px(8), S::px(4), S::px(8));
  row->setSpacing(S::px(8));
  auto* icon = new QLabel(banner_);
  icon->setObjectName(QStringLiteral("healthBannerIcon"));
  icon->setPixmap(iconPixmap(QStringLiteral("exclamation-triangle-fill"), theme::kBannerText, S::px(20),
                             devicePixelRatioF()));
  row->addWidget(icon, 0, Qt::AlignTop);
  bannerText_ = new QLabel(banner_);
  bannerText_->setObjectName(QStringLiteral("healthBannerText"));
  bannerText_->setWordWrap(true);
  bannerText_->setTextFormat(Qt::PlainText);
  bannerText_->setFont(S::font(14));
  bannerText_->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kBannerText.name()));
  bannerText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(bannerText_, 1);
  auto* close = new IconButton(QStringLiteral("x-lg"), theme::kBannerText, 18, {}, banner_);
  close->setObjectName(QStringLiteral("healthBannerClose"));
  // Clearing the anomaly signal makes the banner's effect hide the banner; the button does not
  // hide it directly.
  connect(close, &QAbstractButton::clicked, this, [] { kit::VpnHealthMonitor::anomalySignal().set(nullptr); });
  row->addWidget(close, 0, Qt::AlignTop);
  // Hidden until drawBanner sees an anomaly.
  banner_->hide();
  column->addWidget(banner_);
}

void VpnHomePage::buildHeader(QVBoxLayout* column) {
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("homeHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(S::px(16), S::px(4), S::px(16), S::px(4));
  // The badge sits over the button's top-right corner, partly outside it.
  auto* supportBox = new QWidget(header);
  supportBox->setObjectName(QStringLiteral("supportBox"));
  // The box is 10 units wider and 8 taller than the 44-unit button. The button sits 8 units down
  // at the left, leaving room above and to the right for the badge that drawBadge places at the
  // top-right corner.
  supportBox->setFixedSize(S::px(44 + 10), S::px(44 + 8));
  supportButton_ = headerButton(QStringLiteral("supportButton"), QStringLiteral("headset"), supportBox);
  supportButton_->move(0, S::px(8));
  supportButton_->setToolTip(app::tr("supportGroup"));
  connect(supportButton_, &QAbstractButton::clicked, this, [this] { state_->showTelegramSupport(); });
  badge_ = new Badge(supportBox);
  badge_->setObjectName(QStringLiteral("supportBadge"));
  row->addWidget(supportBox, 0, Qt::AlignBottom);
  row->addStretch(1);
  settingsButton_ = headerButton(QStringLiteral("settingsButton"), QStringLiteral("gear"), header);
  connect(settingsButton_, &QAbstractButton::clicked, this, [this] { state_->showSettingsPopup(); });
  row->addWidget(settingsButton_, 0, Qt::AlignBottom);
  column->addWidget(header);
}

void VpnHomePage::buildMainArea(QVBoxLayout* column) {
  scroll_ = pageScrollArea(this, QStringLiteral("homeScroll"));
  // Viewport resizes go through eventFilter, so the button square and gap follow the visible
  // height.
  scroll_->viewport()->installEventFilter(this);

  mainArea_ = new QWidget;
  mainArea_->setObjectName(QStringLiteral("homeMainArea"));
  mainArea_->setAutoFillBackground(true);
  // The area fills its own background, so it takes the page's palette to match.
  mainArea_->setPalette(palette());
  auto* area = new QVBoxLayout(mainArea_);
  area->setContentsMargins(S::px(16), S::px(8), S::px(16), S::px(16));
  area->setSpacing(0);

  // The title counts taps for the developer gesture.
  auto* titleArea = new TapArea(mainArea_);
  titleArea->setObjectName(QStringLiteral("homeTitleArea"));
  auto* titleColumn = new QVBoxLayout(titleArea);
  titleColumn->setContentsMargins(0, 0, 0, 0);
  // The title depends on whether the API uses the local server, and is rebuilt on a language
  // change.
  title_ = new QLabel(home::titleText(kit::TolvoApi::useLocalServer), titleArea);
  title_->setObjectName(QStringLiteral("homeTitle"));
  title_->setFont(S::font(28, QFont::Bold));
  title_->setAlignment(Qt::AlignCenter);
  title_->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kText.name()));
  titleColumn->addWidget(title_);
  connect(titleArea, &TapArea::tapped, this, [this] { onTitleTapped(); });

  auto* group = new QWidget(mainArea_);
  group->setObjectName(QStringLiteral("homeStatusGroup"));
  auto* groupColumn = new QVBoxLayout(group);
  groupColumn->setContentsMargins(0, 0, 0, 0);
  groupColumn->setSpacing(0);
  status_ = new StatusText(group);
  groupColumn->addWidget(status_);
  statusGap_ = new QWidget(group);
  statusGap_->setObjectName(QStringLiteral("homeStatusGap"));
  groupColumn->addWidget(statusGap_);
  button_ = new VpnConnectButton(home::kConnectButtonSize, theme::kAccent, [this] { state_->handleVpnToggle(); },
                                 group);
  groupColumn->addWidget(button_, 0, Qt::AlignHCenter);

  // Spread evenly: the same stretch before, between and after the parts,
  // never less than a small gap so that the parts do not touch when it scrolls.
  const auto space = [area] { area->addSpacerItem(new QSpacerItem(0, S::px(12), QSizePolicy::Minimum, QSizePolicy::MinimumExpanding)); };
  space();
  area->addWidget(titleArea);
  space();
  area->addWidget(group);
  space();
  area->addWidget(buildServerSection(), 0, Qt::AlignHCenter);
  space();

  scroll_->setWidget(mainArea_);
  column->addWidget(scroll_, 1);
  // A first sizing. The viewport has no real height yet, so the metrics are applied again at show
  // and on each viewport resize.
  applyMetrics();
}

QWidget* VpnHomePage::buildServerSection() {
  auto* section = new QWidget(mainArea_);
  section->setObjectName(QStringLiteral("serverSection"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(S::px(8));
  auto* label = new QLabel(app::tr("server"), section);
  label->setObjectName(QStringLiteral("serverLabel"));
  label->setFont(S::font(14, QFont::DemiBold));
  label->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kSecondaryText.name()));
  column->addWidget(label);

  auto* box = new QFrame(section);
  box->setObjectName(QStringLiteral("serverBox"));
  // The box has a fixed size in units, so the section is centred by the AlignHCenter in
  // buildMainArea.
  box->setFixedSize(S::px(QSizeF(home::kServerBoxWidth, home::kServerBoxHeight)));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#serverBox{background:%1;border:1px solid %2;border-radius:%3px;}")
                         .arg(theme::kCardBackground.name(), theme::kBorderGrey.name())
                         .arg(S::px(12)));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(S::px(4), 0, S::px(8), 0);
  row->setSpacing(0);

  favoriteButton_ = new IconButton(QStringLiteral("star"), theme::kStatusGrey, 24, {}, box);
  favoriteButton_->setObjectName(QStringLiteral("favoriteButton"));
  favoriteButton_->setBoxUnits(48);
  connect(favoriteButton_, &QAbstractButton::clicked, this, [this] { toggleFavorite(); });
  row->addWidget(favoriteButton_);

  auto* divider = new QFrame(box);
  divider->setObjectName(QStringLiteral("serverDivider"));
  divider->setFixedSize(1, S::px(32));
  divider->setStyleSheet(QStringLiteral("background:%1;").arg(theme::kBorderGrey.name()));
  row->addWidget(divider);

  serverSelector_ = new FocusTapArea(S::pxF(8), box);
  serverSelector_->setObjectName(QStringLiteral("serverSelector"));
  serverSelector_->setCursor(Qt::PointingHandCursor);
  connect(serverSelector_, &TapArea::tapped, this, [this] { state_->showLocationSelector(); });
  auto* selectorRow = new QHBoxLayout(serverSelector_);
  selectorRow->setContentsMargins(S::px(12), 0, 0, 0);
  selectorRow->setSpacing(S::px(4));
  auto* lines = new QVBoxLayout;
  lines->setSpacing(S::px(2));
  lines->addStretch(1);
  serverTitle_ = new ElidedLabel(serverSelector_);
  serverTitle_->setObjectName(QStringLiteral("serverTitle"));
  serverTitle_->setFont(S::font(16, QFont::Bold));
  lines->addWidget(serverTitle_);
  serverSubtitle_ = new ElidedLabel(serverSelector_);
  serverSubtitle_->setObjectName(QStringLiteral("serverSubtitle"));
  serverSubtitle_->setFont(S::font(13));
  serverSubtitle_->setColour(theme::kAccent);
  lines->addWidget(serverSubtitle_);
  lines->addStretch(1);
  selectorRow->addLayout(lines, 1);
  auto* chevron = new QLabel(serverSelector_);
  chevron->setObjectName(QStringLiteral("serverChevron"));
  chevron->setPixmap(iconPixmap(QStringLiteral("chevron-right"), theme::kStatusGrey, S::px(18), devicePixelRatioF()));
  selectorRow->addWidget(chevron);
  row->addWidget(serverSelector_, 1);

  column->addWidget(box);
  return section;
}

// ---- Drawing

void VpnHomePage::drawProcessing() { button_->setIsProcessing(state_->isProcessing()); }

void VpnHomePage::drawStatus() {
  const kit::VpnStatus status = kit::TolvoVpnKit::vpnStatusSignal().get();
  const kit::VpnErrorValue error = kit::TolvoVpnKit::vpnErrorSignal().get();
  const std::optional<QString> phase = kit::TolvoVpnKit::setupPhaseSignal().get();
  // Reading the three signals makes the effect run again on any change of status, error or setup
  // phase. Only the error's type goes on to the status line.
  const home::StatusLine line = home::statusLine(status, phase, error ? error->type : std::nullopt);
  // A null lastStatusText_ marks the first draw. That draw shows without a fade and does not bump
  // statusTextVersion_, which counts only later changes of text.
  const bool first = lastStatusText_.isNull();
  if (line.text != lastStatusText_ && !first) ++statusTextVersion_;
  statusOf(status_).show(line.text, line.colour, !first);
  lastStatusText_ = line.text;
}

void VpnHomePage::drawServer() {
  User& user = User::instance();
  const bool fastest = user.fastestModeSignal.get();
  const NodeWithReasonValue current = user.currentNodeWithReason.get();
  const NodeCodes favourites = user.favoriteNodesSignal.get();
  const kit::NodesValue nodes = kit::nodesSignal().get();
  const std::optional<VpnNode> node = current ? current->node : std::nullopt;
  // A node counts as a favourite only when there is a node, a favourites set, and the node's code
  // is in that set.
  const bool isFavorite = node && favourites && favourites->contains(QString::fromStdString(node->code()));

  const home::FavoriteControl fav = home::favoriteControl(fastest, node, isFavorite);
  // The icon, its colour and whether a click toggles all come from favoriteControl, the same rule
  // toggleFavorite checks before acting.
  favoriteButton_->setIconName(fav.icon, fav.colour);
  favoriteButton_->setCursor(fav.toggles ? Qt::PointingHandCursor : Qt::ArrowCursor);
  serverTitle_->setText(home::serverTitle(fastest, node));

  const int count = home::serverCount(nodes);
  // Once a drawing sees nodes, the subtitle spinner stops and startSpinnerTimer will not start it
  // again.
  if (count > 0 && !spinnerStoppedForGood_) {
    // The first drawing with nodes ends the frames for good.
    spinnerStoppedForGood_ = true;
    spinnerTimer_.reset();
  }
  // The subtitle gets the current frame index, which stays where it stopped once the timer is
  // gone.
  serverSubtitle_->setText(home::serverSubtitle(count, spinnerFrameIndex_));
}

void VpnHomePage::drawBanner() {
  const kit::VpnHealthAnomalyValue anomaly = kit::VpnHealthMonitor::anomalySignal().get();
  // A null anomaly, including the one the close button sets, hides the banner.
  if (!anomaly) {
    banner_->hide();
    return;
  }
  bannerText_->setText(home::healthWarningText(anomaly->reasons));
  banner_->show();
}

void VpnHomePage::drawBadge() {
  const QString text = home::badgeText(state_->chatUnreadCount().get());
  badge_->setBadgeText(text);
  if (text.isEmpty()) return;
  const QWidget* box = badge_->parentWidget();
  // Puts the badge at the support box's top-right corner, at x 0 if the badge is wider than the
  // box. It is raised above its sibling, the button.
  badge_->move(std::max(0, box->width() - badge_->width()), 0);
  badge_->raise();
}

// The scroll viewport's height, converted back to units, is what the main-area metrics are chosen
// from.
double VpnHomePage::mainAreaHeightUnits() const { return S::units(scroll_->viewport()->height()); }

void VpnHomePage::applyMetrics() {
  const home::MainAreaMetrics m = home::mainAreaMetrics(mainAreaHeightUnits());
  // The page counts as compact when the metrics give a button square under 180 units.
  compact_ = m.buttonSquare < 180;
  statusGap_->setFixedHeight(S::px(m.statusGap));
  button_->setSquare(m.buttonSquare);
}

double VpnHomePage::statusFadeProgress() const { return statusOf(status_).progress(); }
QString VpnHomePage::statusText() const { return statusOf(status_).text(); }
QString VpnHomePage::shownStatusText() const { return statusOf(status_).shownText(); }
QColor VpnHomePage::statusColour() const { return statusOf(status_).colour(); }

// ---- Events

// The screen opens when it takes its place in the tree, not at its first
// show: a page built while the window is in the tray or minimised has its
// duties running all the same (a tray connect is reported, the monitor runs).
// The opening waits for the turn after the placement, outside whatever
// placed it.
bool VpnHomePage::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Several parent changes before the queued call runs can queue it more than once. The exchange
  // inside lets only the first one open the state, and also skips it when showEvent already did.
  if (event->type() == QEvent::ParentChange && parentWidget() && !opened_) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!std::exchange(opened_, true)) state_->open();
        },
        Qt::QueuedConnection);
  }
  return handled;
}

void VpnHomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Metrics are applied on every show, as the viewport may have changed size while hidden.
  applyMetrics();
  // Opens the state here if no queued opening has run yet; each later show returns early.
  if (std::exchange(opened_, true)) return;
  state_->open();
}

void VpnHomePage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Hidden or minimised before the frame was drawn: none will be soon.
  if (!afterFrame_.empty()) runAfterFrameCallbacksSoon();
}

namespace {

// For bench/host_startup.sh: the wall-clock moment the first home page of the
// process is first painted, beside the host's "first-paint" line.
void reportFirstPaint() {
  // True from the start when the variable is unset, so nothing is printed. Otherwise the first
  // call of the process prints nanoseconds since the epoch, and every later call returns at once.
  static bool reported = !qEnvironmentVariableIsSet("TOLVO_BENCH_REPORT");
  if (std::exchange(reported, true)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("home-first-paint %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  // Flushed so the line goes out at once even when stdout is a pipe.
  std::fflush(stdout);
}

}  // namespace

void VpnHomePage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  reportFirstPaint();
  // Run once the frame being painted is done.
  if (!afterFrame_.empty()) runAfterFrameCallbacksSoon();
}

void VpnHomePage::afterNextFrame(std::function<void()> callback) {
  afterFrame_.push_back(std::move(callback));
  // Nothing is drawn while the page is hidden (tray, another page on top) or
  // its window minimised: the next turn stands for the frame.
  if (isVisible() && !window()->isMinimized()) {
    // Schedules the paint whose paintEvent will queue the callbacks.
    update();
    return;
  }
  runAfterFrameCallbacksSoon();
}

void VpnHomePage::runAfterFrameCallbacksSoon() {
  // Calls made before the queued run coalesce into one batch.
  if (framePending_) return;
  framePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        framePending_ = false;
        // The list is swapped out before running, so a callback that calls afterNextFrame goes
        // into a fresh list for the next frame, not into this loop.
        auto callbacks = std::exchange(afterFrame_, {});
        for (auto& callback : callbacks) callback();
      },
      Qt::QueuedConnection);
}

void VpnHomePage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The title and tooltip are retranslated here, and the state is told so it can refresh what it
  // shows.
  if (event->type() == QEvent::LanguageChange) {
    title_->setText(home::titleText(kit::TolvoApi::useLocalServer));
    supportButton_->setToolTip(app::tr("supportGroup"));
    state_->settingsChanged();
  }
}

bool VpnHomePage::eventFilter(QObject* watched, QEvent* event) {
  // Only viewport resizes are acted on; every event still goes on to the base filter.
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) applyMetrics();
  return QWidget::eventFilter(watched, event);
}

// ---- Actions

void VpnHomePage::onTitleTapped() {
  ++titleTapCount_;
  // Each tap replaces the timer, restarting the window. The count reaches kDeveloperModeTaps only
  // when no gap between taps is longer than kTitleTapWindow.
  titleTapTimer_ = kit::clock().singleShot(kTitleTapWindow, [this] { titleTapCount_ = 0; });
  if (titleTapCount_ < kDeveloperModeTaps) return;
  // Reaching the count resets it and stops the timer, so the next run of taps starts from zero.
  titleTapCount_ = 0;
  titleTapTimer_.reset();
  hapticFeedback(HapticPulse::medium);
  ToastUtil::show(app::tr("developerModeActivated"), theme::kAccent, std::chrono::seconds(1));
}

void VpnHomePage::toggleFavorite() {
  User& user = User::instance();
  // Values are peeked because this runs from a click, not from an effect.
  const NodeWithReasonValue current = user.currentNodeWithReason.peek();
  const std::optional<VpnNode> node = current ? current->node : std::nullopt;
  const QString code = node ? QString::fromStdString(node->code()) : QString();
  const bool wasFavorite = node && user.isNodeFavorite(code);
  // A click on a star that favoriteControl says does not toggle does nothing, with no haptic or
  // toast.
  if (!home::favoriteControl(user.fastestModeSignal.peek(), node, wasFavorite).toggles) return;
  QPointer<VpnHomePage> self(this);
  user.toggleFavoriteNode(code);
  hapticFeedback(HapticPulse::medium);
  // The page may have been destroyed during the toggle, so the toast is shown only while the page
  // is alive.
  if (!self) return;
  // The toast shown before is cleared, so rapid toggles show only the latest.
  ToastUtil::clear();
  ToastUtil::show(app::tr(wasFavorite ? "removedFromFavorites" : "addedToFavorites"), theme::kAccent,
                  std::chrono::seconds(1));
}

void VpnHomePage::startSpinnerTimer() {
  // Does nothing once nodes have arrived or while a timer is already running.
  if (spinnerStoppedForGood_ || spinnerTimer_) return;
  spinnerTimer_ = kit::clock().periodic(kSpinnerInterval, [this] {
    // The frame index wraps, for example 0, 1, 2, 0 with three frames.
    spinnerFrameIndex_ = (spinnerFrameIndex_ + 1) % home::kSpinnerFrames.size();
    // drawServer runs under kit::untracked, as in the button's effect, so its reads from this
    // timer are kept out of any tracking.
    kit::untracked([this] { drawServer(); });
  });
}

}  // namespace app
