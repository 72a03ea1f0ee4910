/*
 * Sizes and paints the chat home's rows. A row's height comes from its kind alone, a card's rect
 * from cardRect, and the avatar, text and trailing boxes from boxesOf. shown then cuts the title
 * and line to those boxes with an ellipsis. paint draws a heading as one elided line and every
 * other kind as a bordered rounded card with avatar, two texts and a badge or arrow. The pressed
 * index, set from the view, chooses the pressed fill. Icons are cached by name, colour, size and
 * pixel ratio, and paintCount_ counts painted rows until takePaintCount resets it.
 */
#include "app/pages/chat/chat_home_row.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <utility>

#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kSidePadding = 16;
constexpr double kTopPadding = 12;  // above the group tile, the column's first row
constexpr double kCardHeight = 72;
constexpr double kGap = 8;  // below every row
constexpr double kHeadingTop = 8;
constexpr double kHeadingIndent = 4;
constexpr double kCardRadius = 12;
constexpr double kCardPaddingH = 14;
constexpr double kAvatar = 44;
constexpr double kSpacing = 12;
constexpr double kLineSpacing = 4;
constexpr double kBadgeHeight = 18;
constexpr double kBadgePadding = 5;
constexpr double kArrow = 18;

// Null when the index carries no row.
const HomeRow* rowOf(const QModelIndex& index) { return index.data(kHomeRowRole).value<const HomeRow*>(); }

// The heading is the only kind drawn without a card.
bool isCard(HomeRowKind kind) { return kind != HomeRowKind::PrivateHeading; }

}  // namespace

ChatHomeRowDelegate::ChatHomeRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      titleFont_(S::font(16, QFont::DemiBold)),
      lineFont_(S::font(13)),
      headingFont_(S::font(14, QFont::DemiBold)),
      badgeFont_(S::font(11, QFont::Bold)),
      headingHeight_(S::px(kHeadingTop) + QFontMetrics(headingFont_).height() + S::px(kGap)) {}

// At scale 1 the group tile is 12 + 72 + 8 = 92 px high and a room or the entry 72 + 8 = 80 px;
// only the tile carries the column's top padding.
int ChatHomeRowDelegate::rowHeight(HomeRowKind kind) const {
  switch (kind) {
    case HomeRowKind::GroupTile:
      return S::px(kTopPadding) + S::px(kCardHeight) + S::px(kGap);
    case HomeRowKind::PrivateHeading:
      return headingHeight_;
    case HomeRowKind::PrivateRoom:
    case HomeRowKind::PrivateEntry:
      break;
  }
  return S::px(kCardHeight) + S::px(kGap);
}

// Static so that the view can hit-test without a delegate. At scale 1 a group tile in a 400-px row
// gets its card at (16, 12), 368 by 72, and a room at (16, 0). The width never falls below 1, and
// a heading gets an empty rect.
QRect ChatHomeRowDelegate::cardRect(HomeRowKind kind, const QRect& box) {
  if (!isCard(kind)) return {};
  const int top = box.top() + (kind == HomeRowKind::GroupTile ? S::px(kTopPadding) : 0);
  const int side = S::px(kSidePadding);
  return QRect(box.left() + side, top, std::max(1, box.width() - 2 * side), S::px(kCardHeight));
}

QSize ChatHomeRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const HomeRow* row = rowOf(index);
  // An index without a row takes no height.
  return QSize(option.rect.width(), row ? rowHeight(row->kind) : 0);
}

ChatHomeRowDelegate::Boxes ChatHomeRowDelegate::boxesOf(const HomeRow& row, const QRect& box) const {
  Boxes b;
  b.card = cardRect(row.kind, box);
  const int pad = S::px(kCardPaddingH);
  const int avatar = S::px(kAvatar);
  const int spacing = S::px(kSpacing);
  // Centred vertically: (72 − 44) / 2 = 14 px from the card's top at scale 1.
  b.avatar = QRect(b.card.left() + pad, b.card.top() + (b.card.height() - avatar) / 2, avatar, avatar);
  // right is the card's exclusive right edge less the padding; the trailing box is placed against
  // it.
  int right = b.card.right() + 1 - pad;
  if (!row.badge.isEmpty()) {
    const int h = S::px(kBadgeHeight);
    // A badge is at least as wide as it is high, so a short count is a circle; longer text grows
    // it by its width plus 5 units each side.
    const int w = std::max(h, QFontMetrics(badgeFont_).horizontalAdvance(row.badge) + 2 * S::px(kBadgePadding));
    b.trailing = QRect(right - w, b.card.top() + (b.card.height() - h) / 2, w, h);
  } else if (row.arrow) {
    const int a = S::px(kArrow);
    b.trailing = QRect(right - a, b.card.top() + (b.card.height() - a) / 2, a, a);
  }
  // The texts stop one spacing short of a badge or arrow, and reach the padding when there is
  // neither.
  if (!b.trailing.isEmpty()) right = b.trailing.left() - spacing;
  const int left = b.avatar.right() + 1 + spacing;
  const int titleHeight = QFontMetrics(titleFont_).height();
  const int lineHeight = QFontMetrics(lineFont_).height();
  // The title, the line and the space between them are centred together in the card's height.
  const int top = b.card.top() + (b.card.height() - titleHeight - S::px(kLineSpacing) - lineHeight) / 2;
  const int width = std::max(1, right - left);
  b.title = QRect(left, top, width, titleHeight);
  b.line = QRect(left, b.title.bottom() + 1 + S::px(kLineSpacing), width, lineHeight);
  return b;
}

ChatHomeRowDelegate::Shown ChatHomeRowDelegate::shown(const HomeRow& row, int width) const {
  if (!isCard(row.kind)) {
    // The same width that paint's heading box leaves: both sides' padding and the indent taken
    // off.
    const int room = std::max(1, width - 2 * S::px(kSidePadding) - S::px(kHeadingIndent));
    return {QFontMetrics(headingFont_).elidedText(row.title, Qt::ElideRight, room), {}};
  }
  // The boxes are made at x = 0 with the row's own height; only their widths matter for eliding.
  const Boxes b = boxesOf(row, QRect(0, 0, width, rowHeight(row.kind)));
  return {QFontMetrics(titleFont_).elidedText(row.title, Qt::ElideRight, b.title.width()),
          QFontMetrics(lineFont_).elidedText(row.line, Qt::ElideRight, b.line.width())};
}

QPixmap ChatHomeRowDelegate::icon(const QString& name, const QColor& colour, int sizePx, qreal dpr) const {
  // Every parameter is in the key, so a change of colour, size or pixel ratio makes a new pixmap
  // rather than reusing one.
  const QString key = name + u'|' + colour.name(QColor::HexArgb) + u'|' + QString::number(sizePx) + u'|' +
                      QString::number(dpr);
  auto kept = icons_.constFind(key);
  if (kept == icons_.constEnd()) kept = icons_.insert(key, iconPixmap(name, colour, sizePx, dpr));
  return *kept;
}

void ChatHomeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const HomeRow* row = rowOf(index);
  if (!row) return;
  // Counts every painted row that has a HomeRow, so a test can see how many rows an update
  // repainted.
  ++paintCount_;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Without a widget the pixel ratio is taken as 1.
  const qreal dpr = option.widget ? option.widget->devicePixelRatioF() : 1.0;
  if (isCard(row->kind)) {
    paintCard(*painter, *row, option.rect, pressed_ == index, dpr);
  } else {
    // The heading text sits inside the side padding plus the indent, below kHeadingTop and above
    // the gap.
    const QRect box = option.rect.adjusted(S::px(kSidePadding) + S::px(kHeadingIndent), S::px(kHeadingTop),
                                           -S::px(kSidePadding), -S::px(kGap));
    painter->setFont(headingFont_);
    painter->setPen(theme::kSecondaryText);
    painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      shown(*row, option.rect.width()).title);
  }
  painter->restore();
}

void ChatHomeRowDelegate::paintCard(QPainter& p, const HomeRow& row, const QRect& box, bool pressed,
                                    qreal dpr) const {
  const Boxes b = boxesOf(row, box);
  p.setPen(QPen(theme::kBorderGrey, 1));
  p.setBrush(pressed ? theme::kSheetPressed : theme::kCardBackground);
  const double r = S::pxF(kCardRadius);
  // Inset by half a pixel so the one-pixel border falls on whole pixels.
  p.drawRoundedRect(QRectF(b.card).adjusted(0.5, 0.5, -0.5, -0.5), r, r);

  // The avatar: the room's initials on its colour, or the tile's fixed icon.
  QColor fill = row.avatarColour;
  QString iconName;
  QColor iconColour = theme::kOnColour;
  if (row.kind == HomeRowKind::GroupTile) {
    iconName = QStringLiteral("people-fill");
    iconColour = theme::kAccent;
    // The group tile's circle is the accent colour at alpha 40, under an accent-coloured icon.
    fill = QColor(theme::kAccent.red(), theme::kAccent.green(), theme::kAccent.blue(), 40);
  } else if (row.kind == HomeRowKind::PrivateEntry) {
    iconName = QStringLiteral("headset");
    fill = theme::kSupportAgentBlue;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(QRectF(b.avatar));
  if (!iconName.isEmpty()) {
    // The icon is half the avatar's width, 22 px at scale 1.
    const QPixmap pixmap = icon(iconName, iconColour, b.avatar.width() / 2, dpr);
    const QSizeF size = pixmap.deviceIndependentSize();
    // QRect::center uses the inclusive right edge, hence the + 1: an avatar at x 30, 44 wide, has
    // center().x() 51, and 52 = 30 + 22 is its true middle.
    p.drawPixmap(QPointF(b.avatar.center().x() + 1 - size.width() / 2, b.avatar.center().y() + 1 - size.height() / 2),
                 pixmap);
  } else {
    QFont f = titleFont_;
    // The initials are two fifths of the avatar's height, 17 px for 44.
    f.setPixelSize(std::max(1, b.avatar.height() * 2 / 5));
    f.setBold(true);
    p.setFont(f);
    p.setPen(theme::kOnColour);
    p.drawText(b.avatar, Qt::AlignCenter | Qt::TextSingleLine, row.initials);
  }

  // shown rebuilds the same boxes from the row's width, so the texts are cut to the rects they are
  // drawn in.
  const Shown texts = shown(row, box.width());
  p.setFont(titleFont_);
  p.setPen(theme::kText);
  p.drawText(b.title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, texts.title);
  p.setFont(lineFont_);
  p.setPen(theme::kSecondaryText);
  p.drawText(b.line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, texts.line);

  if (!row.badge.isEmpty()) {
    p.setPen(Qt::NoPen);
    p.setBrush(theme::kBadgeRed);
    const QRectF pill(b.trailing);
    // A radius of half the height makes the badge's ends fully round.
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.setFont(badgeFont_);
    p.setPen(theme::kOnColour);
    p.drawText(b.trailing, Qt::AlignCenter | Qt::TextSingleLine, row.badge);
  } else if (row.arrow) {
    // The arrow's pixmap is sized to the trailing box, which boxesOf made kArrow square.
    const QPixmap arrow = icon(QStringLiteral("chevron-right"), theme::kStatusGrey, b.trailing.width(), dpr);
    p.drawPixmap(b.trailing.topLeft(), arrow);
  }
}

// Returns the count since the last call and starts it again from zero.
int ChatHomeRowDelegate::takePaintCount() { return std::exchange(paintCount_, 0); }

}  // namespace app::chat
