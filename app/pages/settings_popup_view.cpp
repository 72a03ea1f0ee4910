/*
 * Draws the settings page and forwards every change to a SettingsState that it owns. The
 * constructor wires the state's hooks and redraw signal, builds the widgets once, fills in their
 * texts, and registers an effect that redraws the mode switches and the routing block. drawLaunch
 * and drawLogCollection run again on each redrawRequested. Switch handlers pass the wish to the
 * state and then redraw from stored values, so the controls show what was accepted. The state's
 * open() is deferred until just after the first paint, and the destructor disposes the effects
 * before it closes the state.
 */
#include "app/pages/settings_popup_view.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMetaObject>
#include <QPointer>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/ui/app_dialog.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/tap_area.h"
#include "app/ui/page_scroll.h"
#include "app/ui/page_stack.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/toggle_switch.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/version.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {

using S = WindowsScaler;

namespace {

// One line that fades out at its right end when it does not fit.
class FadingLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // Draws the text itself instead of letting QLabel elide it, so a long line is clipped and, past
  // the width, covered by a gradient in the window colour.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect r = contentsRect();
    p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    // Text that fits is left as drawn, with no fade.
    if (fontMetrics().horizontalAdvance(text()) <= r.width()) return;
    // The fade is 32 units wide, or the whole width on a narrower label.
    const int fade = std::min(S::px(32), r.width());
    QLinearGradient g(r.right() - fade, 0, r.right(), 0);
    QColor bg = palette().color(QPalette::Window);
    bg.setAlpha(0);
    // Runs from transparent at the left of the fade to opaque at the right edge, so the last
    // characters vanish into the background.
    g.setColorAt(0, bg);
    bg.setAlpha(255);
    g.setColorAt(1, bg);
    // QRect::right() is inclusive, so a width of fade + 1 starting at right() - fade ends exactly
    // on the last pixel column.
    p.fillRect(QRect(r.right() - fade, r.top(), fade + 1, r.height()), g);
  }
};

// Null until User is initialised; drawModes then falls back to default values.
User* user() { return User::isInitialized() ? &User::instance() : nullptr; }

// The colour goes through the palette, not a style sheet, and word wrap starts on; single-line
// labels turn it off after creation.
QLabel* textLabel(const QString& objectName, double size, QFont::Weight weight, QColor colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setFont(S::font(size, weight));
  label->setWordWrap(true);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
  return label;
}

QLabel* iconLabel(const QString& objectName, const QString& icon, QColor colour, int sizeUnits, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  // The pixmap is drawn at the parent's device pixel ratio, so parent must not be null.
  label->setPixmap(iconPixmap(icon, colour, S::px(sizeUnits), parent->devicePixelRatioF()));
  label->setFixedSize(S::px(sizeUnits), S::px(sizeUnits));
  return label;
}

// Encodes the pixmap as PNG in a data URL, so it can sit in a dialog's rich-text body as an img
// source without a file.
QString pngDataUrl(const QPixmap& pixmap) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  pixmap.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

}  // namespace

SettingsPopupView::SettingsPopupView(std::function<void()> onClose, QColor accent, QWidget* parent)
    : QWidget(parent), onClose_(std::move(onClose)), accent_(accent), state_(std::make_unique<SettingsState>()) {
  setUpPage(this, QStringLiteral("settingsPopupView"));
  // The hooks reach the state before anything else, so the failure toast and the restart dialog
  // can be raised from the very first state change.
  SettingsState::PageHooks hooks;
  hooks.showEnableStartupFailed = [] {
    ToastUtil::show(app::tr("settings_enableStartupFailed"), theme::kFailureRed, std::chrono::seconds(4));
  };
  hooks.showRestartDialog = [this] { showRestartDialog(); };
  state_->setHooks(std::move(hooks));
  // Only the launch options and the log block follow the state's own redraw signal; the modes
  // follow the effect registered below.
  connect(state_.get(), &SettingsState::redrawRequested, this, [this] {
    drawLaunch();
    drawLogCollection();
  });
  // build creates every label pointer that retranslate and the draw methods dereference, so it
  // must come first.
  build();
  retranslate();
  // The modes and the routing block follow the user state, the tunnel and the configuration.
  effects_.add(kit::effect([this] { drawModes(); }));
  // Draws the launch and log blocks once from the current state, before any redraw request
  // arrives.
  drawLaunch();
  drawLogCollection();
}

SettingsPopupView::~SettingsPopupView() {
  // The effect captures this, so it is disposed before the state is closed and before the widgets
  // are destroyed.
  effects_.dispose();
  state_->close();
}

// A one-pixel line in the border grey, painted through the palette with auto-fill.
QWidget* SettingsPopupView::divider(const QString& objectName) {
  auto* line = new QWidget(this);
  line->setObjectName(objectName);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette pal = line->palette();
  pal.setColor(QPalette::Window, theme::kBorderGrey);
  line->setPalette(pal);
  return line;
}

void SettingsPopupView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // 1. Title bar
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("settingsTitleBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(S::px(8), S::px(8), S::px(16), S::px(8));
  closeButton_ = new IconButton(QStringLiteral("x-lg"), theme::kText, 24, {}, bar);
  closeButton_->setObjectName(QStringLiteral("settingsPopupViewClose"));
  // onClose_ may be empty, so it is checked before each call, here and in the Esc handler.
  connect(closeButton_, &QToolButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  // Esc closes the page the same way.
  PageStack::setCloseHandler(this, [this] {
    if (onClose_) onClose_();
  });
  title_ = textLabel(QStringLiteral("settingsTitle"), 20, QFont::Bold, theme::kText, bar);
  title_->setWordWrap(false);
  barRow->addWidget(closeButton_);
  // The title takes whatever width the bar has left after the close button.
  barRow->addWidget(title_, 1);
  outer->addWidget(bar);

  auto* scroll = pageScrollArea(this, QStringLiteral("settingsScroll"));
  outer->addWidget(scroll, 1);

  auto* holder = new QWidget(scroll);
  holder->setObjectName(QStringLiteral("settingsHolder"));
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* columnWidget = new QWidget(holder);
  columnWidget->setObjectName(QStringLiteral("settingsColumn"));
  columnWidget->setMaximumWidth(S::px(500));
  columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column takes the width up to its maximum; the margins share the rest.
  centre->addStretch(1);
  // With stretch 1000 against 1 on each side, the column takes nearly all the spare width until it
  // reaches its 500-unit maximum, and only then do the side stretches grow.
  centre->addWidget(columnWidget, 1000);
  centre->addStretch(1);
  scroll->setWidget(holder);

  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(S::px(20), S::px(4), S::px(20), 0);
  column->setSpacing(S::px(14));
  // The parent argument is ignored: the layout gets its owner when addLayout puts it into the
  // column.
  const auto row = [](QWidget* parent) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(S::px(6));
    (void)parent;
    return r;
  };

  // 2. Cluster mode
  {
    auto* r = row(columnWidget);
    clusterLabel_ = textLabel(QStringLiteral("settingsClusterLabel"), 16, QFont::DemiBold, theme::kText, columnWidget);
    clusterLabel_->setWordWrap(false);
    auto* info = new IconButton(QStringLiteral("info-circle"), theme::kSecondaryText, 18, {}, columnWidget);
    info->setObjectName(QStringLiteral("settingsClusterInfo"));
    connect(info, &QToolButton::clicked, this, [this] {
      DialogContent content;
      content.objectName = QStringLiteral("clusterInfoDialog");
      content.title = app::tr("settings_clusterMode");
      content.body = app::tr("settings_clusterModeInfo");
      content.buttons.push_back({QStringLiteral("OK"), QStringLiteral("clusterInfoOk"), {}, true});
      showAppDialog(std::move(content), OverlayHost::of(this));
    });
    clusterSwitch_ = new ToggleSwitch(accent_, columnWidget);
    clusterSwitch_->setObjectName(QStringLiteral("settingsClusterSwitch"));
    connect(clusterSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
      state_->setClusterEnabled(on);
      drawModes();  // a refused change shows the mode as it is
    });
    r->addWidget(clusterLabel_);
    r->addWidget(info);
    r->addStretch(1);
    r->addWidget(clusterSwitch_);
    column->addLayout(r);
    column->addWidget(divider(QStringLiteral("settingsClusterDivider")));
  }

  // 3. Anti-interference mode
  {
    auto* r = row(columnWidget);
    antiLabel_ = textLabel(QStringLiteral("settingsAntiInterferenceLabel"), 16, QFont::DemiBold, theme::kText,
                           columnWidget);
    antiLabel_->setWordWrap(false);
    auto* help = new IconButton(QStringLiteral("question-circle"), theme::kSecondaryText, 18, {}, columnWidget);
    help->setObjectName(QStringLiteral("settingsAntiInterferenceHelp"));
    connect(help, &QToolButton::clicked, this, [this] {
      DialogContent content;
      content.objectName = QStringLiteral("antiInterferenceInfoDialog");
      content.title = app::tr("settings_antiInterferenceMode");
      content.body = app::tr("settings_antiInterferenceModeInfo");
      content.buttons.push_back({QStringLiteral("OK"), QStringLiteral("antiInterferenceInfoOk"), {}, true});
      showAppDialog(std::move(content), OverlayHost::of(this));
    });
    antiSwitch_ = new ToggleSwitch(accent_, columnWidget);
    antiSwitch_->setObjectName(QStringLiteral("settingsAntiInterferenceSwitch"));
    // Works like the cluster switch: ask the state, then redraw from the stored value, so a
    // refused change flips the switch back.
    connect(antiSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
      state_->setCompatibilityMode(on);
      drawModes();
    });
    r->addWidget(antiLabel_);
    r->addWidget(help);
    r->addStretch(1);
    r->addWidget(antiSwitch_);
    column->addLayout(r);
    antiDescription_ = textLabel(QStringLiteral("settingsAntiInterferenceDescription"), 13, QFont::Normal,
                                 theme::kSecondaryText, columnWidget);
    column->addWidget(antiDescription_);
    column->addWidget(divider(QStringLiteral("settingsAntiInterferenceDivider")));
  }

  // 4. Routing mode
  {
    routingBlock_ = new QWidget(columnWidget);
    routingBlock_->setObjectName(QStringLiteral("settingsRoutingBlock"));
    auto* block = new QVBoxLayout(routingBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(S::px(8));
    routingTitle_ = textLabel(QStringLiteral("settingsRoutingTitle"), 16, QFont::DemiBold, theme::kText, routingBlock_);
    routingDescription_ = textLabel(QStringLiteral("settingsRoutingDescription"), 13, QFont::Normal,
                                    theme::kSecondaryText, routingBlock_);
    auto* segments = new QWidget(routingBlock_);
    segments->setObjectName(QStringLiteral("settingsRoutingSegments"));
    auto* segRow = new QHBoxLayout(segments);
    segRow->setContentsMargins(0, 0, 0, 0);
    segRow->setSpacing(0);
    // Captures segments and segRow by reference, which live only in this block; it is called just
    // twice, right below, while both exist.
    const auto segment = [&](const QString& name, bool smart) {
      auto* b = new QPushButton(segments);
      b->setObjectName(name);
      b->setCursor(Qt::PointingHandCursor);
      b->setFont(S::font(14, QFont::DemiBold));
      b->setMinimumHeight(S::px(38));
      // The click only asks the state; restyling the segments is left to drawModes.
      connect(b, &QPushButton::clicked, this, [this, smart] { state_->chooseRouting(smart); });
      segRow->addWidget(b, 1);
      return b;
    };
    smartSegment_ = segment(QStringLiteral("settingsSmartRoutingSegment"), true);
    globalSegment_ = segment(QStringLiteral("settingsGlobalRoutingSegment"), false);
    block->addWidget(routingTitle_);
    block->addWidget(routingDescription_);
    block->addWidget(segments);
    column->addWidget(routingBlock_);
    routingDivider_ = divider(QStringLiteral("settingsRoutingDivider"));
    column->addWidget(routingDivider_);
  }

  // 5. Launch at log-on
  {
    launchTitle_ = textLabel(QStringLiteral("settingsLaunchTitle"), 16, QFont::DemiBold, theme::kText, columnWidget);
    launchDescription_ = textLabel(QStringLiteral("settingsLaunchDescription"), 13, QFont::Normal,
                                   theme::kSecondaryText, columnWidget);
    column->addWidget(launchTitle_);
    column->addWidget(launchDescription_);
    auto* r = row(columnWidget);
    launchLabel_ = textLabel(QStringLiteral("settingsLaunchLabel"), 15, QFont::Normal, theme::kText, columnWidget);
    launchSwitch_ = new ToggleSwitch(accent_, columnWidget);
    launchSwitch_->setObjectName(QStringLiteral("settingsLaunchSwitch"));
    // The switch is put back to the stored value before the request, so it moves only once the
    // state confirms and redrawRequested runs drawLaunch.
    connect(launchSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
      launchSwitch_->setChecked(state_->launchAtStartup());  // shows the answer, not the wish
      state_->setLaunchAtStartup(on);
    });
    r->addWidget(launchLabel_, 1);
    r->addWidget(launchSwitch_);
    column->addLayout(r);

    launchOptions_ = new QWidget(columnWidget);
    launchOptions_->setObjectName(QStringLiteral("settingsLaunchOptions"));
    auto* options = new QVBoxLayout(launchOptions_);
    options->setContentsMargins(S::px(4), 0, 0, 0);
    options->setSpacing(S::px(4));
    // Fills the box and description pointers passed by reference, so both members are set once the
    // two calls below return.
    const auto check = [&](const QString& name, QCheckBox*& box, QLabel*& description) {
      box = new QCheckBox(launchOptions_);
      box->setObjectName(name);
      box->setFont(S::font(15));
      box->setCursor(Qt::PointingHandCursor);
      // The indicator is sized in scaled pixels so it follows the same scaling as the text.
      box->setStyleSheet(QStringLiteral("QCheckBox::indicator{width:%1px;height:%1px;}").arg(S::px(18)));
      QPalette p = box->palette();
      p.setColor(QPalette::Highlight, accent_);
      p.setColor(QPalette::Base, theme::kCardBackground);
      box->setPalette(p);
      description = textLabel(name + QStringLiteral("Description"), 13, QFont::Normal, theme::kSecondaryText,
                              launchOptions_);
      description->setContentsMargins(S::px(28), 0, 0, S::px(6));
      options->addWidget(box);
      options->addWidget(description);
    };
    check(QStringLiteral("settingsShowWindowCheck"), showWindowCheck_, showWindowDescription_);
    check(QStringLiteral("settingsAutoConnectCheck"), autoConnectCheck_, autoConnectDescription_);
    connect(showWindowCheck_, &QCheckBox::clicked, this, [this](bool on) {
      // As with the launch switch, the check box is reset to the stored value before the request
      // is made.
      showWindowCheck_->setChecked(state_->showWindowOnStartup());
      state_->setShowWindowOnStartup(on);
    });
    connect(autoConnectCheck_, &QCheckBox::clicked, this, [this](bool on) {
      autoConnectCheck_->setChecked(state_->autoConnectOnStartup());
      state_->setAutoConnectOnStartup(on);
    });
    column->addWidget(launchOptions_);
    column->addWidget(divider(QStringLiteral("settingsLaunchDivider")));
  }

  // 6. Device identifier
  {
    auto* r = row(columnWidget);
    r->setSpacing(S::px(8));
    r->addWidget(iconLabel(QStringLiteral("settingsDeviceIcon"), QStringLiteral("pc-display"), theme::kText, 18,
                           columnWidget));
    deviceLabel_ = textLabel(QStringLiteral("settingsDeviceLabel"), 16, QFont::DemiBold, theme::kText, columnWidget);
    r->addWidget(deviceLabel_, 1);
    column->addLayout(r);
    deviceDescription_ = textLabel(QStringLiteral("settingsDeviceDescription"), 13, QFont::Normal,
                                   theme::kSecondaryText, columnWidget);
    column->addWidget(deviceDescription_);

    auto* box = new QWidget(columnWidget);
    box->setObjectName(QStringLiteral("settingsDeviceIdBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#settingsDeviceIdBox{background:%1;border:1px solid %2;border-radius:%3px;}")
                           .arg(theme::kControlBackground.name(), theme::kBorderGrey.name())
                           .arg(S::px(10)));
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(S::px(12), S::px(4), S::px(4), S::px(4));
    // A long identifier is clipped with a fade instead of being elided.
    deviceId_ = new FadingLabel(box);
    deviceId_->setObjectName(QStringLiteral("settingsDeviceId"));
    QFont mono = S::font(14);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    deviceId_->setFont(mono);
    deviceId_->setMinimumWidth(0);
    // The Ignored horizontal policy with no minimum lets the label shrink below the text's width,
    // which is when FadingLabel draws its fade.
    deviceId_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette idPal = deviceId_->palette();
    // Window is set to the box's background so the fade blends into the box.
    idPal.setColor(QPalette::Window, theme::kControlBackground);
    idPal.setColor(QPalette::WindowText, theme::kText);
    deviceId_->setPalette(idPal);
    // The label holds the masked form; copyDeviceId gets the value to show from the state.
    deviceId_->setText(SettingsState::maskedSecureId());
    copyButton_ = new IconButton(QStringLiteral("clipboard"), accent_, 20, {}, box);
    copyButton_->setObjectName(QStringLiteral("settingsCopyButton"));
    connect(copyButton_, &QToolButton::clicked, this, [this] { copyDeviceId(); });
    boxRow->addWidget(deviceId_, 1);
    boxRow->addWidget(copyButton_);
    column->addWidget(box);
    column->addWidget(divider(QStringLiteral("settingsDeviceDivider")));
  }

  // 7. Log collection indicator
  {
    // Shown or hidden by drawLogCollection, according to SettingsState::logCollectionEnabled.
    logBlock_ = new QWidget(columnWidget);
    logBlock_->setObjectName(QStringLiteral("settingsLogCollectionBlock"));
    auto* r = new QHBoxLayout(logBlock_);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(S::px(8));
    r->addWidget(iconLabel(QStringLiteral("settingsLogCollectionIcon"), QStringLiteral("bug-fill"), accent_, 18,
                           logBlock_));
    logLabel_ = textLabel(QStringLiteral("settingsLogCollectionLabel"), 16, QFont::DemiBold, theme::kText, logBlock_);
    r->addWidget(logLabel_, 1);
    auto* on = new ToggleSwitch(accent_, logBlock_);
    on->setObjectName(QStringLiteral("settingsLogCollectionSwitch"));
    on->setChecked(true);
    on->setEnabled(false);  // shows the state; switching off is not offered
    r->addWidget(on);
    column->addWidget(logBlock_);
  }

  // 8. Version line: the whole width counts pointer-downs for the hidden gesture.
  {
    auto* area = new TapArea(columnWidget);
    // Every press anywhere in the area reaches versionTapped; counting the presses is left to the
    // state.
    connect(area, &TapArea::pressed, this, [this] { state_->versionTapped(); });
    versionArea_ = area;
    versionArea_->setObjectName(QStringLiteral("settingsVersionArea"));
    auto* r = new QVBoxLayout(versionArea_);
    r->setContentsMargins(0, S::px(8), 0, S::px(8));
    const kit::AppVersion version = kit::AppVersion::fromPlatform();
    // Without a version string a fixed space takes the label's place, and version_ stays null,
    // which retranslate checks.
    if (version.version().isEmpty()) {
      r->addSpacing(S::px(16));
    } else {
      version_ = textLabel(QStringLiteral("settingsVersion"), 12, QFont::Normal, theme::kStatusGrey, versionArea_);
      version_->setAlignment(Qt::AlignCenter);
      // Mouse events pass through the label, so presses on the text still reach the tap area.
      version_->setAttribute(Qt::WA_TransparentForMouseEvents);
      r->addWidget(version_);
    }
    column->addWidget(versionArea_);
  }
  // 9. The bottom inset: none on a desktop window.
  column->addStretch(1);
}

// Sets every text from the translations; it runs once after build and again on each language
// change.
void SettingsPopupView::retranslate() {
  title_->setText(app::tr("settings_title"));
  clusterLabel_->setText(app::tr("settings_clusterMode"));
  antiLabel_->setText(app::tr("settings_antiInterferenceMode"));
  antiDescription_->setText(app::tr("settings_antiInterferenceModeDescription"));
  routingTitle_->setText(app::tr("settings_routingMode"));
  routingDescription_->setText(app::tr("settings_routingModeDescription"));
  smartSegment_->setText(app::tr("settings_smartRouting"));
  globalSegment_->setText(app::tr("settings_globalRouting"));
  launchTitle_->setText(app::tr("settings_launchAtStartup"));
  launchDescription_->setText(app::tr("settings_launchAtStartupDescription"));
  launchLabel_->setText(app::tr("settings_launchAtStartup"));
  showWindowCheck_->setText(app::tr("settings_showWindowOnStartup"));
  showWindowDescription_->setText(app::tr("settings_showWindowOnStartupDescription"));
  autoConnectCheck_->setText(app::tr("settings_autoConnectLastNode"));
  autoConnectDescription_->setText(app::tr("settings_autoConnectLastNodeDescription"));
  deviceLabel_->setText(app::tr("settings_myDeviceId"));
  deviceDescription_->setText(app::tr("settings_deviceIdDesc"));
  logLabel_->setText(app::tr("settings_logCollection"));
  if (version_) {
    const kit::AppVersion version = kit::AppVersion::fromPlatform();
    version_->setText(Localization::tr(QStringLiteral("settings_version"),
                                       QVariantMap{{QStringLiteral("version"), version.version()},
                                                   {QStringLiteral("buildNumber"), version.buildNumber()}}));
  }
}

void SettingsPopupView::drawModes() {
  User* u = user();
  // Without a user the modes show their defaults: cluster on, compatibility off, smart routing.
  const bool cluster = u ? u->clusterEnabledSignal.get() : true;
  const bool compatibility = u ? u->compatibilityModeSignal.get() : false;
  const bool smart = u ? u->smartCnVpnModeSignal.get() : true;
  // modesEnabled governs both switches and both routing segments together.
  const bool enabled = SettingsState::modesEnabled();
  const kit::ConfigValue config = kit::configSignal().get();
  clusterSwitch_->setChecked(cluster);
  clusterSwitch_->setEnabled(enabled);
  antiSwitch_->setChecked(compatibility);
  antiSwitch_->setEnabled(enabled);

  // The routing block and its divider are hidden together when the configuration does not offer
  // routing.
  const bool routing = SettingsState::showsRouting(config);
  routingBlock_->setVisible(routing);
  routingDivider_->setVisible(routing);
  // Disabled while the tunnel is between states: the same colours, faded.
  const auto rgba = [enabled](QColor c) {
    // Style sheets take explicit colours, so the disabled look comes from scaling each colour's
    // alpha by kDisabledOpacity and writing it as rgba with a 0 to 255 alpha.
    if (!enabled) c.setAlphaF(c.alphaF() * theme::kDisabledOpacity);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
  };
  const auto style = [&](QPushButton* b, bool selected, bool left) {
    const int r = S::px(10);
    b->setProperty("selected", selected);
    b->setEnabled(enabled);
    b->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The selected segment fills with the accent and uses the on-colour text, while the other
    // stays transparent with secondary text. Only the outer corners are rounded, left for smart
    // and right for global.
    b->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:1px solid %3;%4}")
                         .arg(rgba(selected ? theme::kOnColour : theme::kSecondaryText),
                              selected ? rgba(accent_) : QStringLiteral("transparent"), rgba(accent_),
                              left ? QStringLiteral("border-top-left-radius:%1px;border-bottom-left-radius:%1px;")
                                         .arg(r)
                                   : QStringLiteral("border-top-right-radius:%1px;border-bottom-right-radius:%1px;")
                                         .arg(r)));
  };
  // Exactly one segment is selected, since global is drawn as the negation of smart.
  style(smartSegment_, smart, true);
  style(globalSegment_, !smart, false);
}

void SettingsPopupView::drawLaunch() {
  launchSwitch_->setChecked(state_->launchAtStartup());
  // The start-up options are visible only while launch at start-up is on.
  launchOptions_->setVisible(state_->launchAtStartup());
  showWindowCheck_->setChecked(state_->showWindowOnStartup());
  autoConnectCheck_->setChecked(state_->autoConnectOnStartup());
}

void SettingsPopupView::drawLogCollection() { logBlock_->setVisible(SettingsState::logCollectionEnabled()); }

void SettingsPopupView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // openQueued_ makes this run once; later paints only paint.
  if (openQueued_) return;
  openQueued_ = true;
  // The start-up choices are read after the first frame is on screen.
  QPointer<SettingsPopupView> self(this);
  // Queued so that open runs after this paint returns; the QPointer drops the call if the view is
  // destroyed first.
  QMetaObject::invokeMethod(
      this, [self] { if (self) self->state_->open(); }, Qt::QueuedConnection);
}

void SettingsPopupView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void SettingsPopupView::copyDeviceId() {
  // The state is asked first, so the identifier is obtained even when there is no overlay host to
  // show the dialog.
  const QString id = state_->copyDeviceId();
  OverlayHost* host = OverlayHost::of(this);
  if (!host) return;
  DialogContent content;
  content.objectName = QStringLiteral("deviceIdCopiedDialog");
  content.title = app::tr("settings_deviceIdCopiedDialogTitle");
  content.body = id;
  content.bodySelectable = true;
  content.buttons.push_back({app::tr("settings_copiedDialogButtonOK"), QStringLiteral("deviceIdCopiedOk"), {}, true});
  // Built directly rather than through showAppDialog so that its body label can be replaced with
  // rich text before it is shown.
  auto* dialog = new AppDialog(std::move(content));
  // The identifier in monospace, then the warning in orange with its icon.
  const QPixmap warning = iconPixmap(QStringLiteral("exclamation-triangle-fill"), theme::kWarningOrange, S::px(16),
                                     devicePixelRatioF());
  QLabel* body = dialog->bodyLabel();
  // The identifier and the warning text are both HTML-escaped before they enter the markup, and
  // the icon comes in as a PNG data URL.
  body->setTextFormat(Qt::RichText);
  body->setText(QStringLiteral("<p style=\"font-family:monospace;\">%1</p>"
                               "<table cellspacing=\"0\" cellpadding=\"0\"><tr>"
                               "<td valign=\"middle\"><img src=\"%2\" width=\"%3\" height=\"%3\"></td>"
                               "<td valign=\"middle\" style=\"color:%4;padding-left:%5px;\">%6</td></tr></table>")
                    .arg(id.toHtmlEscaped(), pngDataUrl(warning))
                    .arg(S::px(16))
                    .arg(theme::kWarningOrange.name())
                    .arg(S::px(6))
                    .arg(app::tr("settings_deviceIdPrivateWarning").toHtmlEscaped()));
  // The dialog is handed to the host as an overlay.
  host->addOverlay(dialog);
}

void SettingsPopupView::showRestartDialog() {
  DialogContent content;
  content.objectName = QStringLiteral("restartForLogsDialog");
  content.title = app::tr("settings_logCollectionEnabled");
  content.body = app::tr("settings_restartForLogs");
  // Cannot be closed by tapping outside; its one button calls SettingsState::restartApplication.
  content.dismissible = false;
  content.buttons.push_back({app::tr("settings_restartNow"), QStringLiteral("restartNowButton"),
                             [] { SettingsState::restartApplication(); }, true});
  showAppDialog(std::move(content), OverlayHost::of(this));
}

}  // namespace app
