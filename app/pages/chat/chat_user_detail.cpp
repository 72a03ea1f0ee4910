/*
 * Builds the read-only profile page for one user from a ChatUserInfoResponse. The constructor
 * stacks an app bar, a divider and a scroll area holding a header card, followed by the devices
 * section. Each device becomes a card with a system symbol, title and subtitle, a status dot, a
 * tunnel box, labelled info rows and latency chips. Small local widgets do the drawing and layout:
 * RoundedBox paints backgrounds, SelectableText wraps selectable text and reports its height for a
 * given width, and ChipFlow wraps pills onto lines. Every size is given in units and converted to
 * pixels through WindowsScaler.
 */
#include "app/pages/chat/chat_user_detail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/pages/chat/chat_app_bar.h"
#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_user_detail_format.h"
#include "app/src/localization.h"
#include "app/ui/avatar.h"
#include "app/ui/badge.h"
#include "app/ui/elided_label.h"
#include "app/ui/icons.h"
#include "app/ui/page_scroll.h"
#include "app/ui/page_stack.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat::internal {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kMargin = 16;
constexpr double kCardRadius = 12;
constexpr double kBoxRadius = 8;
// Radius of the avatar; the avatar's side is twice this, 80 units.
constexpr double kAvatarRadius = 40;
constexpr double kCardGap = 10;
constexpr double kStatusDot = 10;
// Fixed width of the label column in a device row, so that values line up from row to row.
constexpr double kLabelSlot = 48;
// Used both between chips on a line and between chip lines.
constexpr double kChipGap = 6;

// Puts the generic "monospace" family first and keeps the scaler's families after it as fallbacks.
// The style hint asks for a fixed-pitch face when no listed family matches.
QFont monoFont(double units) {
  QFont f = S::font(units);
  QStringList families{QStringLiteral("monospace")};
  families << S::fontFamilies();
  f.setFamilies(families);
  f.setStyleHint(QFont::Monospace);
  return f;
}

// A rounded box drawn behind its children: a fill, and a border when given.
class RoundedBox : public QWidget {
 public:
  // The radius is converted to pixels once, at construction.
  RoundedBox(const QColor& fill, const QColor& border, double radiusUnits, QWidget* parent)
      : QWidget(parent), fill_(fill), border_(border), radius_(S::pxF(radiusUnits)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An invalid colour, such as a default QColor(), means the box has no border.
    p.setPen(border_.isValid() ? QPen(border_, 1) : QPen(Qt::NoPen));
    p.setBrush(fill_);
    // The half-pixel inset keeps the 1-pixel pen inside the widget, so the border is not clipped
    // at its edges.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  QColor fill_;
  QColor border_;
  qreal radius_;
};

// A dot of one colour.
class Dot : public QWidget {
 public:
  // The size is fixed at kStatusDot units square. The "colour" property records the drawn colour
  // on the widget, where it can be read back.
  Dot(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(S::px(kStatusDot), S::px(kStatusDot));
    setProperty("colour", colour);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(rect()));
  }

 private:
  QColor colour_;
};

// Plain text that the user can select and copy; it wraps at word boundaries,
// and inside a word too long for its line (addresses, ids).
class SelectableText : public QTextEdit {
 public:
  // Sets the same text, font and wrap option on both the shown document and measure_, so that
  // measurements match what is painted. The scroll bars are off because the layout gives the
  // widget the height that heightForWidth asks for.
  SelectableText(const QString& text, const QFont& font, const QColor& colour, Qt::Alignment alignment,
                 QWidget* parent)
      : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::ClickFocus);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFont(font);
    QTextOption option;
    option.setAlignment(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Margins are zeroed on both documents, so the measured height is the text alone.
    for (QTextDocument* doc : {document(), &measure_}) {
      doc->setDocumentMargin(0);
      doc->setDefaultFont(font);
      doc->setDefaultTextOption(option);
      doc->setPlainText(text);
    }
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, colour);
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit{background:transparent;border:none;}"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  bool hasHeightForWidth() const override { return true; }
  // Lays out measure_ at the given width (at least 1) and rounds its height up, never returning
  // less than 1.
  int heightForWidth(int width) const override {
    measure_.setTextWidth(std::max(1, width));
    return std::max(1, static_cast<int>(std::ceil(measure_.size().height())));
  }
  // A text width of -1 turns wrapping off, so idealWidth is the single-line width. For example, an
  // ideal width of 120.3 px gives 121 + 2 = 123; this is capped at 400 units, and the height is
  // then taken for that width.
  QSize sizeHint() const override {
    measure_.setTextWidth(-1);
    const int natural = static_cast<int>(std::ceil(measure_.idealWidth())) + 2;
    const int width = std::min(natural, S::px(400));
    return {width, heightForWidth(width)};
  }
  // Four average characters wide and one line high, so a narrow layout can squeeze the text
  // without hiding it.
  QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()}; }

 protected:
  // The needed height changes with the width. updateGeometry makes the layout ask heightForWidth
  // again whenever the current height no longer fits.
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    const int wanted = heightForWidth(width());
    if (height() != wanted) updateGeometry();
  }

 private:
  // A separate document for measuring, so that the const size-hint methods can set its width
  // without relaying out the visible document. It is mutable for that reason.
  mutable QTextDocument measure_;
};

// The latency chips: rounded pills that wrap onto further lines.
class ChipFlow : public QWidget {
 public:
  // The "chipTexts" and "chipColours" properties mirror the chips' data on the widget in the same
  // order.
  ChipFlow(std::vector<LatencyChip> chips, QWidget* parent) : QWidget(parent), chips_(std::move(chips)) {
    setFont(S::font(11, QFont::Medium));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    QStringList texts;
    for (const LatencyChip& chip : chips_) texts << chip.text;
    setProperty("chipTexts", texts);
    QVariantList colours;
    for (const LatencyChip& chip : chips_) colours << chip.colour;
    setProperty("chipColours", colours);
  }

  bool hasHeightForWidth() const override { return true; }
  // QRect::bottom() is top + height - 1, hence the + 1. With no chips the height is 0.
  int heightForWidth(int width) const override {
    const std::vector<QRect> rects = place(width);
    return rects.empty() ? 0 : rects.back().bottom() + 1;
  }
  // The preferred width is 300 units; the height is whatever that width needs.
  QSize sizeHint() const override { return {S::px(300), heightForWidth(S::px(300))}; }
  QSize minimumSizeHint() const override { return {S::px(40), 0}; }

 protected:
  // Placement is recomputed with the same place() call that heightForWidth uses, so the painted
  // chips fill exactly the reported height. The border is the chip colour at 20% opacity, the fill
  // at 8%, and the text at full opacity, elided to the chip less 8 units on each side.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font());
    const std::vector<QRect> rects = place(width());
    const qreal radius = S::pxF(6);
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const LatencyChip& chip = chips_[i];
      p.setPen(QPen(atOpacity(chip.colour, 0.2), 1));
      p.setBrush(atOpacity(chip.colour, 0.08));
      p.drawRoundedRect(QRectF(rects[i]).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
      p.setPen(chip.colour);
      const QRect inner = rects[i].adjusted(S::px(8), 0, -S::px(8), 0);
      p.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine,
                 fontMetrics().elidedText(chip.text, Qt::ElideRight, inner.width()));
    }
  }

 private:
  // Fills lines greedily from left to right. A chip is its text advance plus 8 units of padding on
  // each side plus 1, and it is one font line plus 4 units above and below. For example, at width
  // 200 with 90-pixel chips and a 6-pixel gap, the first two sit at x 0 and 96; the third would
  // end at 282, so it starts a new line at y = height + 6.
  std::vector<QRect> place(int width) const {
    std::vector<QRect> rects;
    const int gap = S::px(kChipGap);
    const int height = fontMetrics().height() + 2 * S::px(4);
    const int pad = 2 * S::px(8);
    int x = 0;
    int y = 0;
    for (const LatencyChip& chip : chips_) {
      // A chip never gets wider than the line; its text is cut instead.
      const int w = std::min(fontMetrics().horizontalAdvance(chip.text) + pad + 1, std::max(1, width));
      // The x > 0 test keeps the first chip of a line where it is, so no line is ever left empty.
      if (x > 0 && x + w > width) {
        x = 0;
        y += height + gap;
      }
      rects.emplace_back(x, y, w, height);
      x += w + gap;
    }
    return rects;
  }

  std::vector<LatencyChip> chips_;
};

// Plain text format, so that markup in user data is shown as typed. The colour goes through the
// style sheet as #AARRGGBB, which keeps its alpha.
QLabel* plainLabel(const QString& objectName, const QString& text, const QFont& font, const QColor& colour,
                   QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(colour.name(QColor::HexArgb)));
  return label;
}

// The pixmap is rendered at the parent's device pixel ratio, so the parent must not be null. The
// icon's name and colour are recorded as properties.
QLabel* iconLabel(const QString& objectName, const QString& icon, const QColor& colour, double units,
                  QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setPixmap(iconPixmap(icon, colour, S::px(units), parent->devicePixelRatioF()));
  label->setFixedSize(S::px(units), S::px(units));
  label->setProperty("iconName", icon);
  label->setProperty("iconColour", colour);
  return label;
}

// One figure of the header: the value in the accent colour over its label.
QWidget* statItem(const QString& objectName, const QString& label, const QString& value, QWidget* parent) {
  auto* item = new QWidget(parent);
  item->setObjectName(objectName);
  auto* column = new QVBoxLayout(item);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(S::px(2));
  auto* figure = plainLabel(objectName + QStringLiteral("Value"), value, S::font(18, QFont::Bold), theme::kAccent, item);
  figure->setAlignment(Qt::AlignHCenter);
  column->addWidget(figure);
  auto* caption = plainLabel(objectName + QStringLiteral("Label"), label, S::font(12), theme::kSecondaryText, item);
  caption->setAlignment(Qt::AlignHCenter);
  caption->setWordWrap(true);
  column->addWidget(caption);
  return item;
}

// A labelled line of a device card: the symbol, the label in its slot and the value.
QWidget* infoRow(const InfoRow& row, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(QStringLiteral("deviceRow-") + row.label);
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(S::px(6));
  layout->addWidget(iconLabel(QStringLiteral("deviceRowIcon-") + row.label, row.icon,
                              atOpacity(theme::kAccent, 0.6), 14, line),
                    0, Qt::AlignTop);
  auto* label = plainLabel(QStringLiteral("deviceRowLabel-") + row.label, row.label, S::font(12),
                           theme::kSecondaryText, line);
  label->setFixedWidth(S::px(kLabelSlot));
  layout->addWidget(label, 0, Qt::AlignTop);
  auto* value = new SelectableText(row.value, row.mono ? monoFont(11) : S::font(13), theme::kDetailValueText,
                                   Qt::AlignLeft, line);
  value->setObjectName(QStringLiteral("deviceRowValue-") + row.label);
  // Replaces SelectableText's Preferred policy so that the value takes the row's remaining width
  // while keeping height-for-width.
  value->setSizePolicy([] {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    return policy;
  }());
  layout->addWidget(value, 1);
  return line;
}

}  // namespace

// The layout runs top to bottom: an app bar whose back action calls close(), a 1-pixel divider,
// and the scroll area, which takes the spare height.
UserDetailPage::UserDetailPage(ChatUserInfoResponse info, QWidget* parent) : QWidget(parent), info_(std::move(info)) {
  auto* column = setUpPageColumn(this, QStringLiteral("userDetailPage"));
  column->addWidget(chatAppBar(this, QStringLiteral("userDetailAppBar"), QStringLiteral("userDetailBack"),
                               app::tr("profile_title"), [this] { close(); }));
  auto* divider = new QWidget(this);
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette dividerPalette = divider->palette();
  dividerPalette.setColor(QPalette::Window, theme::kBorderGrey);
  divider->setPalette(dividerPalette);
  column->addWidget(divider);

  QScrollArea* scroll = pageScrollArea(this, QStringLiteral("userDetailScroll"));
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("userDetailContent"));
  content->setAutoFillBackground(true);
  QPalette pal = content->palette();
  pal.setColor(QPalette::Window, theme::kUserDetailBackground);
  content->setPalette(pal);
  // The viewport gets the content's palette, so that the area below short content has the same
  // background.
  scroll->viewport()->setPalette(pal);
  auto* list = new QVBoxLayout(content);
  const int margin = S::px(kMargin);
  list->setContentsMargins(margin, margin, margin, margin);
  list->setSpacing(0);
  list->addWidget(buildProfileHeader(content));
  list->addSpacing(S::px(20));
  list->addWidget(buildDevicesSection(content));
  // The layout's bottom margin adds kMargin after this spacing, so the gap after the devices
  // totals 32 units: 16 + 16 at the default margin.
  list->addSpacing(S::px(32) - margin);
  // The stretch keeps the cards at the top when the content is shorter than the viewport.
  list->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
}

void UserDetailPage::close() {
  // The page pops only when it sits in a page stack; otherwise the call does nothing.
  if (PageStack* stack = PageStack::of(this); stack && stack->indexOf(this) >= 0) stack->popPage(this);
}

// The shown user id is used for the avatar's initials and colour and for the selectable id text.
// The avatar is 80 units across.
QWidget* UserDetailPage::buildProfileHeader(QWidget* parent) {
  auto* card = new RoundedBox(theme::kCardBackground, QColor(), kCardRadius, parent);
  card->setObjectName(QStringLiteral("userDetailHeader"));
  auto* column = new QVBoxLayout(card);
  const int pad = S::px(20);
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(S::px(12));
  const QString userId = displayName(shownField(info_.userid()));
  auto* avatar = new Avatar(2 * kAvatarRadius, card);
  avatar->setInitials(avatarInitials(userId), avatarColor(userId));
  avatar->setTextUnits(30);
  avatar->setObjectName(QStringLiteral("userDetailAvatar"));
  column->addWidget(avatar, 0, Qt::AlignHCenter);

  // Stretches on both sides centre the id, together with the admin badge when there is one.
  auto* idRow = new QHBoxLayout;
  idRow->setSpacing(S::px(8));
  idRow->addStretch(1);
  auto* id = new SelectableText(userId, S::font(18, QFont::DemiBold), theme::kText, Qt::AlignHCenter, card);
  id->setObjectName(QStringLiteral("userDetailUserId"));
  idRow->addWidget(id, 0, Qt::AlignVCenter);
  if (info_.isadmin()) {
    // The same word in every language, unlike the room's label.
    auto* badge = new Badge(card);
    badge->setObjectName(QStringLiteral("userDetailAdminBadge"));
    badge->setFillColour(theme::kChatAdminLabel);
    badge->setBadgeText(QStringLiteral("Admin"));
    idRow->addWidget(badge, 0, Qt::AlignVCenter);
  }
  idRow->addStretch(1);
  column->addLayout(idRow);

  // Both figures get a stretch of 1, so they share the card's width equally.
  auto* stats = new QHBoxLayout;
  stats->setSpacing(S::px(8));
  stats->addWidget(statItem(QStringLiteral("userDetailFirstUsed"), app::tr("profile_firstUsed"),
                            fmtDate(info_.registeredat()), card),
                   1);
  stats->addWidget(statItem(QStringLiteral("userDetailDeviceCount"), app::tr("profile_devices"),
                            QString::number(info_.devices_size()), card),
                   1);
  column->addLayout(stats);
  return card;
}

// The title states the device count. With no devices, a hint box replaces the cards and the method
// returns early.
QWidget* UserDetailPage::buildDevicesSection(QWidget* parent) {
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("userDetailDevices"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* title = new QHBoxLayout;
  title->setContentsMargins(S::px(4), 0, 0, 0);
  title->setSpacing(S::px(8));
  title->addWidget(iconLabel(QStringLiteral("userDetailDevicesIcon"), QStringLiteral("laptop"), theme::kAccent, 18,
                             section));
  title->addWidget(plainLabel(QStringLiteral("userDetailDevicesTitle"),
                              Localization::tr(QStringLiteral("profile_devicesCount"),
                                               QVariantMap{{QStringLiteral("count"),
                                                            QString::number(info_.devices_size())}}),
                              S::font(15, QFont::DemiBold), theme::kText, section),
                   1);
  column->addLayout(title);
  column->addSpacing(S::px(10));
  if (info_.devices().empty()) {
    auto* hint = new RoundedBox(theme::kCardBackground, QColor(), kCardRadius, section);
    hint->setObjectName(QStringLiteral("userDetailNoDevicesBox"));
    auto* layout = new QVBoxLayout(hint);
    layout->setContentsMargins(S::px(16), S::px(24), S::px(16), S::px(24));
    auto* text = plainLabel(QStringLiteral("userDetailNoDevices"), app::tr("profile_noDevices"), S::font(14),
                            theme::kDetailHint, hint);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    column->addWidget(hint);
    return section;
  }
  for (int i = 0; i < info_.devices_size(); ++i) {
    // The gap goes only between cards, never before the first one.
    if (i > 0) column->addSpacing(S::px(kCardGap));
    column->addWidget(buildDeviceCard(info_.devices(i), i, section));
  }
  return section;
}

// The index is part of the card's object name, so cards stay distinct even when two devices have
// the same title.
QWidget* UserDetailPage::buildDeviceCard(const ChatDeviceInfo& device, int index, QWidget* parent) {
  auto* card = new RoundedBox(theme::kCardBackground, QColor(), kCardRadius, parent);
  card->setObjectName(QStringLiteral("userDetailDevice-") + QString::number(index));
  auto* column = new QVBoxLayout(card);
  const int pad = S::px(14);
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(S::px(10));

  // Top line: the system's symbol, the title over the subtitle, the status dot.
  auto* top = new QHBoxLayout;
  top->setSpacing(S::px(10));
  auto* tile = new RoundedBox(atOpacity(theme::kAccent, 0.12), QColor(), kBoxRadius, card);
  tile->setObjectName(QStringLiteral("deviceSymbolTile"));
  tile->setFixedSize(S::px(40), S::px(40));
  auto* tileLayout = new QVBoxLayout(tile);
  tileLayout->setContentsMargins(0, 0, 0, 0);
  tileLayout->addWidget(
      iconLabel(QStringLiteral("deviceSymbol"), deviceSymbol(fromWire(device.ostype())), theme::kAccent, 22, tile), 0,
      Qt::AlignCenter);
  top->addWidget(tile);
  auto* names = new QVBoxLayout;
  names->setSpacing(S::px(2));
  auto* title = new ElidedLabel(card);
  title->setObjectName(QStringLiteral("deviceTitle"));
  title->setFont(S::font(15, QFont::DemiBold));
  title->setText(deviceTitle(device));
  names->addWidget(title);
  auto* subtitle = new ElidedLabel(card);
  subtitle->setObjectName(QStringLiteral("deviceSubtitle"));
  subtitle->setFont(S::font(12));
  subtitle->setColour(theme::kSecondaryText);
  subtitle->setText(deviceSubtitle(device));
  names->addWidget(subtitle);
  top->addLayout(names, 1);
  // Green when the device reports its tunnel as connected, and light grey otherwise.
  auto* dot = new Dot(device.isvpnconnected() ? theme::kVpnConnectedGreen : theme::kStatusLightGrey, card);
  dot->setObjectName(QStringLiteral("deviceStatusDot"));
  top->addWidget(dot, 0, Qt::AlignVCenter);
  column->addLayout(top);

  // The tunnel.
  const bool connected = device.isvpnconnected();
  // A connected tunnel gets a green-tinted box with a border; otherwise the box is a plain,
  // borderless one.
  auto* tunnel = connected ? new RoundedBox(atOpacity(theme::kVpnConnectedGreen, 0.08),
                                            atOpacity(theme::kVpnConnectedGreen, 0.25), kBoxRadius, card)
                           : new RoundedBox(theme::kDetailDisconnectedBox, QColor(), kBoxRadius, card);
  tunnel->setObjectName(QStringLiteral("deviceTunnel"));
  auto* tunnelRow = new QHBoxLayout(tunnel);
  tunnelRow->setContentsMargins(S::px(10), S::px(8), S::px(10), S::px(8));
  tunnelRow->setSpacing(S::px(8));
  tunnelRow->addWidget(iconLabel(QStringLiteral("deviceTunnelIcon"),
                                 connected ? QStringLiteral("shield-lock-fill") : QStringLiteral("shield-lock"),
                                 connected ? theme::kVpnConnectedGreen : theme::kStatusLightGrey, 16, tunnel),
                       0, Qt::AlignTop);
  auto* tunnelText = plainLabel(QStringLiteral("deviceTunnelText"), chat::tunnelText(device),
                                S::font(13, connected ? QFont::Medium : QFont::Normal),
                                connected ? theme::kVpnConnectedGreen : theme::kSecondaryText, tunnel);
  tunnelText->setWordWrap(true);
  // An ignored horizontal size hint lets long tunnel text wrap inside the box instead of widening
  // the card.
  tunnelText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  tunnelRow->addWidget(tunnelText, 1);
  column->addWidget(tunnel);

  // The information rows and the id.
  const std::vector<InfoRow> rows = infoRows(device);
  // The block of info rows is added only when infoRows returns at least one row.
  if (!rows.empty()) {
    auto* block = new QVBoxLayout;
    block->setSpacing(S::px(4));
    for (const InfoRow& row : rows) block->addWidget(infoRow(row, card));
    column->addLayout(block);
  }

  // The latency results.
  if (device.nodespeeds_size() > 0) {
    auto* box = new RoundedBox(theme::kDetailDisconnectedBox, QColor(), kBoxRadius, card);
    box->setObjectName(QStringLiteral("deviceLatency"));
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(S::px(10), S::px(8), S::px(10), S::px(10));
    boxColumn->setSpacing(S::px(8));
    auto* heading = new QHBoxLayout;
    heading->setSpacing(S::px(6));
    heading->addWidget(
        iconLabel(QStringLiteral("deviceLatencyIcon"), QStringLiteral("speedometer2"), theme::kAccent, 14, box));
    heading->addWidget(plainLabel(QStringLiteral("deviceLatencyTitle"),
                                  Localization::tr(QStringLiteral("profile_speedTest"),
                                                   QVariantMap{{QStringLiteral("count"),
                                                                QString::number(device.nodespeeds_size())}}),
                                  S::font(12, QFont::DemiBold), theme::kSecondaryText, box),
                       1);
    boxColumn->addLayout(heading);
    auto* chips = new ChipFlow(latencyChips(device), box);
    chips->setObjectName(QStringLiteral("deviceLatencyChips"));
    boxColumn->addWidget(chips);
    column->addWidget(box);
  }
  return card;
}

}  // namespace app::chat::internal
