// Drawing a laid-out message row: the highlight, the avatar, the header, the
// quote, the bubble with its content by type (and a text's selection), and
// the pinned mark.
#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_message_row_layout.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat::internal {

using S = WindowsScaler;

namespace {

// Radius 16 everywhere but the bottom corner on the sender's side.
QPainterPath bubblePath(const QRectF& r, bool own) {
  // No radius may exceed half the shorter side, or the arcs would overlap: a bubble 20 px tall
  // caps both radii at 10, so even the big corner becomes 10 px.
  const qreal limit = std::min(r.width(), r.height()) / 2;
  const qreal big = std::min(S::pxF(kBubbleRadius), limit);
  const qreal tail = std::min(S::pxF(kBubbleTailRadius), limit);
  const qreal topLeft = big;
  const qreal topRight = big;
  // The small tail corner is the bottom-right for the user's own bubble and the bottom-left for
  // anyone else's.
  const qreal bottomRight = own ? tail : big;
  const qreal bottomLeft = own ? big : tail;
  QPainterPath path;
  // The outline runs clockwise from the end of the top-left corner: each arc sits in a 2r square
  // in its corner and sweeps -90 degrees, leaving off where the next straight edge begins.
  path.moveTo(r.left() + topLeft, r.top());
  path.lineTo(r.right() - topRight, r.top());
  path.arcTo(QRectF(r.right() - 2 * topRight, r.top(), 2 * topRight, 2 * topRight), 90, -90);
  path.lineTo(r.right(), r.bottom() - bottomRight);
  path.arcTo(QRectF(r.right() - 2 * bottomRight, r.bottom() - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight), 0,
             -90);
  path.lineTo(r.left() + bottomLeft, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
  path.lineTo(r.left(), r.top() + topLeft);
  path.arcTo(QRectF(r.left(), r.top(), 2 * topLeft, 2 * topLeft), 180, -90);
  path.closeSubpath();
  return path;
}

QPainterPath roundedPath(const QRectF& r, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

// Each entry of `lines` is drawn as one unwrapped line, lineSpacing tall, stacked down from the
// box's top; the layout has already split and measured them.
void drawLines(QPainter& p, const QStringList& lines, const QRect& box, const QFont& font, const QColor& colour) {
  const int lineHeight = QFontMetrics(font).lineSpacing();
  p.setFont(font);
  p.setPen(colour);
  int y = box.top();
  for (const QString& line : lines) {
    p.drawText(QRect(box.left(), y, box.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               line);
    y += lineHeight;
  }
}

// The row's text with its selection, clipped to what the painter shows: only
// the lines in view are drawn.
void paintText(QPainter& p, const RowLayout& l, const RowPaint& with, const QColor& colour) {
  if (!with.document) return;
  p.save();
  // The document's coordinates start at its own origin, so the painter is moved to the text box's
  // top-left before drawing.
  p.translate(l.textBox.topLeft());
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette.setColor(QPalette::Text, colour);
  const QRectF box(QPointF(0, 0), QSizeF(l.textBox.size()));
  // The painter's clip, read in the translated coordinates, is narrowed to the text box so the
  // layout only draws blocks in view; without a clip the whole box is drawn.
  context.clip = p.hasClipping() ? p.clipBoundingRect().intersected(box) : box;
  if (with.selection) {
    // characterCount counts the closing paragraph separator, so count - 1 is the last cursor
    // position; clamping keeps a selection from a different document inside range.
    const int last = with.document->characterCount() - 1;
    // QTextCursor takes a non-const document; here it only sets positions.
    QTextCursor cursor(const_cast<QTextDocument*>(with.document));
    cursor.setPosition(std::clamp(with.selection->first, 0, last));
    cursor.setPosition(std::clamp(with.selection->second, 0, last), QTextCursor::KeepAnchor);
    // Selection colours come from the application palette, not from the theme.
    const QPalette palette = QGuiApplication::palette();
    QAbstractTextDocumentLayout::Selection selection;
    selection.cursor = cursor;
    selection.format.setBackground(palette.color(QPalette::Highlight));
    selection.format.setForeground(palette.color(QPalette::HighlightedText));
    context.selections.append(selection);
  }
  with.document->documentLayout()->draw(&p, context);
  p.restore();
}

// A media box's picture (or its spinner) for the shown path; false when
// there is nothing to draw but the broken-image symbol.
bool paintCachedImage(QPainter& p, const QRectF& box, qreal dpr, const QString& path, const QString& fallbackPath,
                      const RowPaint& with) {
  // No image provider or no path means nothing to draw, so the caller shows the broken-image
  // symbol.
  if (!with.context.image || path.isEmpty()) return false;
  // The picture is asked for at the box's size in device pixels, at least 1 by 1: a 200 by 150 box
  // at ratio 1.5 asks for 300 by 225.
  const QSize pixels(std::max(1, int(std::lround(box.width() * dpr))), std::max(1, int(std::lround(box.height() * dpr))));
  const CachedImage shown = with.context.image(path, pixels, fallbackPath);
  switch (shown.state) {
    case CachedImage::State::broken:
      return false;
    // A loading picture draws the spinner instead and still returns true, so no broken symbol is
    // drawn over it; drewSpinner tells the caller a turning spinner is on screen.
    case CachedImage::State::loading: {
      const qreal side = S::pxF(kMediaSpinner);
      DotSpinner::paint(p, QRectF(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side)), theme::kAccent);
      if (with.drewSpinner) *with.drewSpinner = true;
      return true;
    }
    case CachedImage::State::image: {
      // Scaled to cover the box, cut to its rounded shape, centred.
      const QSizeF source = shown.image.size();
      // The larger scale makes the image cover the box, and the centred crop trims the overflow.
      // For a 400 by 200 image in a 200 by 150 box, the scale is max(0.5, 0.75) = 0.75; the cut is
      // 266.7 by 200, taken from x = 66.7.
      const qreal scale = std::max(box.width() / source.width(), box.height() / source.height());
      const QSizeF cut(box.width() / scale, box.height() / scale);
      const QRectF from(QPointF((source.width() - cut.width()) / 2, (source.height() - cut.height()) / 2), cut);
      p.save();
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.setClipPath(roundedPath(box, S::pxF(kMediaRadius)), Qt::IntersectClip);
      p.drawImage(box, shown.image, from);
      p.restore();
      return true;
    }
  }
  // Any other state counts as nothing drawn.
  return false;
}

void paintHighlight(QPainter& p, const RowLayout& l, const ChatMessageItem& message, const RowPaint& with) {
  // At the level the room animates; anything not a number counts as none.
  qreal level = with.context.highlightLevel ? with.context.highlightLevel(message.messageid()) : 0.0;
  if (!(level > 0)) return;
  // Capped at 1, so the highlight is never more opaque than the theme colour. For example, a
  // colour alpha of 0.4 at level 0.5 gives 0.2.
  level = std::min<qreal>(level, 1);
  QColor colour = theme::kChatHighlight;
  colour.setAlphaF(static_cast<float>(colour.alphaF() * level));
  const QRectF box = QRectF(0, 0, l.width, l.height)
                         .adjusted(S::pxF(kHighlightInsetH), S::pxF(kHighlightInsetV), -S::pxF(kHighlightInsetH),
                                   -S::pxF(kHighlightInsetV));
  p.fillPath(roundedPath(box, S::pxF(kHighlightRadius)), colour);
}

void paintAvatarAndHeader(QPainter& p, const RowLayout& l) {
  p.setPen(Qt::NoPen);
  p.setBrush(l.avatarColour);
  // The avatar is a filled circle with the initials centred on it.
  p.drawEllipse(QRectF(l.geometry.avatar));
  p.setFont(S::font(kInitialsSize, QFont::Bold));
  p.setPen(theme::kOnColour);
  p.drawText(l.geometry.avatar, Qt::AlignCenter | Qt::TextSingleLine, l.initials);

  // `name` holds the label box or the nickname's box. The label gets a filled rounded box with
  // bold, centred text; the nickname is plain and left aligned.
  if (l.adminLabel) {
    p.fillPath(roundedPath(QRectF(l.name), S::pxF(4)), theme::kChatAdminLabel);
    p.setFont(S::font(kLabelSize, QFont::Bold));
    p.setPen(theme::kOnColour);
    p.drawText(l.name, Qt::AlignCenter | Qt::TextSingleLine, l.texts.header);
  } else {
    p.setFont(S::font(kNameSize));
    p.setPen(theme::kChatNickname);
    p.drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.texts.header);
  }
  if (!l.texts.time.isEmpty()) {
    p.setFont(S::font(kTimeSize));
    p.setPen(theme::kChatTime);
    p.drawText(l.time, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.texts.time);
  }
}

// A light box with the accent bar on its left edge.
void paintQuote(QPainter& p, const RowLayout& l) {
  // A row without a quote has an empty quote rect and draws nothing here.
  if (l.geometry.quote.isEmpty()) return;
  const QPainterPath box = roundedPath(QRectF(l.geometry.quote), S::pxF(kQuoteRadius));
  p.fillPath(box, theme::kChatQuoteBackground);
  p.save();
  // The accent bar is clipped to the rounded box, so its ends follow the box's curved left
  // corners.
  p.setClipPath(box, Qt::IntersectClip);
  p.fillRect(QRect(l.geometry.quote.topLeft(), QSize(S::px(kQuoteBar), l.geometry.quote.height())), theme::kAccent);
  p.restore();
  drawLines(p, l.texts.quote, l.quoteText, S::font(kQuoteSize), theme::kChatQuoteText);
}

void paintImage(QPainter& p, const QRect& content, qreal dpr, const ChatMessageItem& message, const RowPaint& with) {
  // The thumbnail when there is one, with the full medium as its fallback.
  const QRectF box(QPointF(0, 0), QSizeF(content.size()));
  const ImagePaths paths = imagePathsOf(message);
  // The grey box is filled first, so it shows behind the spinner and around the broken symbol.
  p.fillPath(roundedPath(box, S::pxF(kMediaRadius)), theme::kChatMediaBox);
  if (!paintCachedImage(p, box, dpr, paths.shown, paths.fallback, with)) {
    const int symbol = S::px(kBrokenSymbol);
    p.drawPixmap(
        QRect(QPoint(content.width() / 2 - symbol / 2, content.height() / 2 - symbol / 2), QSize(symbol, symbol)),
        with.icons.get(QStringLiteral("file-earmark-break"), theme::kChatBrokenImage, symbol, dpr));
  }
}

void paintVideo(QPainter& p, const RowLayout& l, const QRect& content, qreal dpr, const ChatMessageItem& message,
                const RowPaint& with) {
  const QRectF box(QPointF(0, 0), QSizeF(content.size()));
  p.fillPath(roundedPath(box, S::pxF(kMediaRadius)), theme::kChatMediaBox);
  // The thumbnail fills the box when the message has one; without a picture
  // the grey box stays (the play button covers the symbol's place).
  if (!message.mediathumbnailpath().empty()) {
    // The result is ignored: a broken or missing thumbnail just leaves the grey box, and a video
    // has no fallback picture.
    paintCachedImage(p, box, dpr, extractMediaPath(fromWire(message.mediathumbnailpath())), {}, with);
  }
  const qreal button = S::pxF(kPlayButton);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::kChatPlayButton);
  p.drawEllipse(QRectF(box.center() - QPointF(button / 2, button / 2), QSizeF(button, button)));
  const int symbol = S::px(kPlaySymbol);
  // The triangle's weight sits left of its box: nudge it to look centred.
  p.drawPixmap(QRect(QPoint(content.width() / 2 - symbol / 2 + S::px(2), content.height() / 2 - symbol / 2),
                     QSize(symbol, symbol)),
               with.icons.get(QStringLiteral("play-fill"), theme::kOnColour, symbol, dpr));
  const QRect label = l.videoLabel;
  p.setBrush(theme::kChatVideoLabel);
  // The label is a pill: its corner radius is half its height.
  p.drawRoundedRect(QRectF(label), label.height() / 2.0, label.height() / 2.0);
  const int camera = S::px(kVideoLabelIcon);
  const int x = label.left() + S::px(kVideoLabelPaddingH);
  // The camera icon is nudged down 1 px to sit on the text's centre line.
  p.drawPixmap(QRect(QPoint(x, label.center().y() - camera / 2 + 1), QSize(camera, camera)),
               with.icons.get(QStringLiteral("camera-video"), theme::kOnColour, camera, dpr));
  p.setFont(S::font(kSmallSize));
  p.setPen(theme::kOnColour);
  // The text starts 4 scaled units after the icon and runs to the label's right edge.
  p.drawText(QRect(x + camera + S::px(4), label.top(), label.right() - x - camera - S::px(4), label.height()),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.texts.videoLabel);
}

void paintFile(QPainter& p, const RowLayout& l, qreal dpr, const RowPaint& with) {
  QColor fill = l.fileTile.color;
  // The tile is a faint wash of the file type's colour, while the symbol on it keeps the full
  // colour.
  fill.setAlphaF(static_cast<float>(kTileOpacity));
  p.fillPath(roundedPath(QRectF(l.tile), S::pxF(kFileTileRadius)), fill);
  const int symbol = S::px(kFileSymbol);
  p.drawPixmap(QRect(l.tile.center() - QPoint(symbol / 2, symbol / 2) + QPoint(1, 1), QSize(symbol, symbol)),
               with.icons.get(l.fileTile.icon, l.fileTile.color, symbol, dpr));
  drawLines(p, l.texts.fileName, l.fileName, S::font(kFileNameSize), theme::kText);
  if (!l.texts.fileSize.isEmpty()) {
    p.setFont(S::font(kSmallSize));
    p.setPen(theme::kChatFileSize);
    p.drawText(l.fileSize, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.texts.fileSize);
  }
}

// The bubble with a faint shadow under it, and its content.
void paintBubble(QPainter& p, const RowLayout& l, qreal dpr, const ChatMessageItem& message, const RowPaint& with) {
  const QRectF bubble(l.geometry.bubble);
  // The shadow is the same outline moved 1.5 units down and drawn first, so the bubble hides all
  // but a thin strip along its bottom.
  p.fillPath(bubblePath(bubble.translated(0, S::pxF(1.5)), l.own), theme::kChatBubbleShadow);
  p.fillPath(bubblePath(bubble, l.own), l.own ? theme::kChatOwnBubble : theme::kChatOtherBubble);
  // Text is drawn through textBox in row coordinates; the other kinds are drawn after translating
  // to the content box, because their rects (tile, file name, video label) are relative to it.
  if (l.kind == RowContent::Text) {
    paintText(p, l, with, theme::kText);
    return;
  }
  const QRect content = l.geometry.content;
  p.save();
  p.translate(content.topLeft());
  switch (l.kind) {
    // System rows are drawn by paintLaidOutRow and text rows returned above; both are listed only
    // so the switch covers every kind.
    case RowContent::System:
    case RowContent::Text:
      break;
    case RowContent::Image:
      paintImage(p, content, dpr, message, with);
      break;
    case RowContent::Video:
      paintVideo(p, l, content, dpr, message, with);
      break;
    case RowContent::File:
      paintFile(p, l, dpr, with);
      break;
  }
  p.restore();
}

void paintPinned(QPainter& p, const RowLayout& l, qreal dpr, const RowPaint& with) {
  if (l.geometry.pinned.isEmpty()) return;
  // The pin icon is drawn at its rect's width.
  p.drawPixmap(l.pinnedIcon, with.icons.get(QStringLiteral("pin-angle-fill"), theme::kChatPinned, l.pinnedIcon.width(), dpr));
  p.setFont(S::font(kPinnedSize));
  p.setPen(theme::kChatPinned);
  p.drawText(l.pinnedText, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.pinnedLabel);
}

}  // namespace

void paintLaidOutRow(QPainter& p, const RowLayout& l, const ChatMessageItem& message, const RowPaint& with) {
  // Icons and pictures are requested at the paint device's pixel ratio, or 1 with no device.
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Saving here keeps the render hints, pens, brushes and fonts set by each part from leaking to
  // the caller.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // A system row is only its text, with no highlight, avatar, header or bubble.
  if (l.kind == RowContent::System) {
    paintText(p, l, with, theme::kChatSystemText);
  } else {
    // The order is the stacking order: the highlight lies under everything, and the pinned mark is
    // drawn last.
    paintHighlight(p, l, message, with);
    paintAvatarAndHeader(p, l);
    paintQuote(p, l);
    paintBubble(p, l, dpr, message, with);
    paintPinned(p, l, dpr, with);
  }
  p.restore();
}

}  // namespace app::chat::internal
