#include "app/pages/chat/chat_message_row.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_format.h"
#include "app/src/localization.h"
#include "app/ui/icons.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kRowPaddingH = 12;
constexpr double kRowPaddingV = 6;
constexpr double kAvatarDiameter = 32;
constexpr double kAvatarGap = 8;
constexpr double kHeaderIndent = 4;
constexpr double kHeaderSpacing = 6;  // between the name and the time
constexpr double kItemGap = 4;        // between header, quote, bubble and pinned mark
constexpr double kLabelPaddingH = 6;
constexpr double kLabelPaddingV = 1;
constexpr double kQuoteBar = 2;
constexpr double kQuotePaddingH = 8;
constexpr double kQuotePaddingV = 5;
constexpr double kQuoteRadius = 6;
constexpr double kBubbleRadius = 16;
constexpr double kBubbleTailRadius = 4;
constexpr double kTextPaddingH = 12;
constexpr double kTextPaddingV = 8;
constexpr double kMediaPadding = 4;
constexpr double kMediaWidth = 200;
constexpr double kMediaHeight = 150;
constexpr double kMediaRadius = 12;
constexpr double kBrokenSymbol = 40;
constexpr double kMediaSpinner = 20;
constexpr double kPlayButton = 48;
constexpr double kPlaySymbol = 24;
constexpr double kVideoLabelInset = 8;
constexpr double kVideoLabelPaddingH = 6;
constexpr double kVideoLabelPaddingV = 2;
constexpr double kVideoLabelIcon = 14;
constexpr double kFilePadding = 10;
constexpr double kFileCardWidth = 220;
constexpr double kFileTile = 40;
constexpr double kFileTileRadius = 8;
constexpr double kFileSymbol = 22;
constexpr double kFileTileGap = 10;
constexpr double kPinnedIcon = 12;
constexpr double kPinnedSpacing = 3;
constexpr double kSystemPaddingH = 24;
constexpr double kSystemPaddingV = 8;
constexpr double kHighlightInsetH = 4;
constexpr double kHighlightInsetV = 2;
constexpr double kHighlightRadius = 12;
constexpr double kTileOpacity = 0.12;

// Font sizes in units.
constexpr double kNameSize = 12;
constexpr double kLabelSize = 11;
constexpr double kTimeSize = 11;
constexpr double kInitialsSize = 13;
constexpr double kQuoteSize = 13;
constexpr double kTextSize = 15;
constexpr double kCodeSize = 14;
constexpr double kFileNameSize = 14;
constexpr double kSmallSize = 12;  // file size, video label, system notices
constexpr double kPinnedSize = 11;

// A line or two never shows more than this many units of its source, so a
// huge nickname or quote costs no more to lay out than a long one.
constexpr qsizetype kShortTextLimit = 1000;

QString bounded(QString text) {
  if (text.size() <= kShortTextLimit) return text;
  qsizetype n = kShortTextLimit;
  if (text.at(n - 1).isHighSurrogate()) --n;
  text.truncate(n);
  return text;
}

// `text` wrapped to `width`, line feeds breaking lines; with `maxLines` > 0 at
// most that many lines, the last one elided when more text follows.
QStringList wrappedLines(QString text, const QFont& font, int width, int maxLines) {
  text.replace(u'\n', QChar::LineSeparator);
  QStringList lines;
  if (text.isEmpty()) return lines;
  width = std::max(1, width);
  const QFontMetrics metrics(font);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const qsizetype start = line.textStart();
    const qsizetype end = start + line.textLength();
    if (maxLines > 0 && lines.size() + 1 == maxLines && end < text.size()) {
      QString rest = text.mid(start);
      rest.replace(QChar::LineSeparator, u' ');
      lines << metrics.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    QString piece = text.mid(start, end - start);
    while (piece.endsWith(QChar::LineSeparator)) piece.chop(1);
    lines << piece;
  }
  layout.endLayout();
  while (lines.size() > 1 && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

int widestLine(const QStringList& lines, const QFontMetrics& metrics) {
  int widest = 0;
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest;
}

// Radius 16 everywhere but the bottom corner on the sender's side.
QPainterPath bubblePath(const QRectF& r, bool own) {
  const qreal limit = std::min(r.width(), r.height()) / 2;
  const qreal big = std::min(S::pxF(kBubbleRadius), limit);
  const qreal tail = std::min(S::pxF(kBubbleTailRadius), limit);
  const qreal topLeft = big;
  const qreal topRight = big;
  const qreal bottomRight = own ? tail : big;
  const qreal bottomLeft = own ? big : tail;
  QPainterPath path;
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

// A text message's document, unwrapped; the caller sets its width.
std::shared_ptr<QTextDocument> textDocumentFor(const ChatMessageItem& message) {
  auto document = std::make_shared<QTextDocument>();
  document->setUndoRedoEnabled(false);
  document->setDocumentMargin(0);
  QTextOption option = document->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document->setDefaultTextOption(option);
  const MarkdownStyle style{S::font(kTextSize), S::font(kCodeSize), theme::kText, theme::kAccent, 1.0};
  document->setDefaultFont(style.base);
  writeMarkdown(*document, fromWire(message.content()), style);
  return document;
}

// The row width a view lays its rows out at: the item's own width when it
// has one, else the view's.
int rowWidth(const QStyleOptionViewItem& option) {
  if (option.rect.width() > 0) return option.rect.width();
  if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
  return S::px(400);
}

}  // namespace

RowContent rowContentFor(const std::string& messageType) {
  if (messageType == "system") return RowContent::System;
  if (messageType == "image") return RowContent::Image;
  if (messageType == "video") return RowContent::Video;
  if (messageType == "file") return RowContent::File;
  return RowContent::Text;
}

struct MessageRowDelegate::Layout {
  int width = 0;
  // What the row was laid out from: a message that comes back under its id
  // with other content, pin state or quote is laid out again.
  std::size_t fingerprint = 0;
  int height = 0;
  RowContent kind = RowContent::Text;
  bool own = false;
  RowGeometry geometry;
  RowTexts texts;

  QStringList systemLines;  // centred, one under the other

  QString initials;
  QColor avatarColour;
  bool adminLabel = false;
  QRect name;  // the administrator's label box, or the nickname
  QRect time;
  QRect quoteText;

  // A text row's document, kept only for the rows laid out or drawn last
  // (documents are large); built again when an evicted row is drawn.
  std::shared_ptr<QTextDocument> document;
  quint64 documentStamp = 0;

  // Inside the content box.
  QRect tile;
  QRect fileName;
  QRect fileSize;
  FileTile fileTile;
  QRect videoLabel;

  QRect pinnedIcon;
  QRect pinnedText;
  QString pinnedLabel;
};

MessageRowDelegate::MessageRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
MessageRowDelegate::~MessageRowDelegate() = default;

void MessageRowDelegate::setContext(MessageRowContext context) {
  context_ = std::move(context);
  invalidateAll();
}

const MessageRowDelegate::Layout& MessageRowDelegate::layoutFor(const ChatMessageItem& message, int width) const {
  return *keptLayout(message, width);
}

std::shared_ptr<MessageRowDelegate::Layout> MessageRowDelegate::keptLayout(const ChatMessageItem& message, int width,
                                                                           bool checkContent) const {
  if (message.messageid() == 0) {
    unkept_ = std::make_shared<Layout>();
    unkept_->width = width;
    layOut(*unkept_, message);
    ++layoutCount_;
    return unkept_;
  }
  Kept& entry = layouts_[message.messageid()];
  std::shared_ptr<Layout>& kept = entry.layout;
  if (!checkContent && kept && entry.width == width) return kept;
  const std::size_t fingerprint = std::hash<std::string>{}(message.SerializeAsString());
  if (!kept || kept->width != width || kept->fingerprint != fingerprint) {
    kept = std::make_shared<Layout>();
    kept->width = width;
    kept->fingerprint = fingerprint;
    layOut(*kept, message);
    ++layoutCount_;
    if (kept->document) keepDocument(kept);
    entry.width = width;
    entry.height = kept->height;
  }
  return kept;
}

int MessageRowDelegate::rowHeight(const ChatMessageItem& message, int width) const {
  if (message.messageid() != 0) {
    const auto it = std::as_const(layouts_).constFind(message.messageid());
    if (it != layouts_.cend() && it->layout && it->width == width) return it->height;
  }
  return keptLayout(message, width, /*checkContent=*/false)->height;
}

void MessageRowDelegate::keepDocument(const std::shared_ptr<Layout>& layout) const {
  layout->documentStamp = ++documentStamp_;
  keptDocuments_.emplace_back(layout, layout->documentStamp);
  while (keptDocuments_.size() > kKeptDocuments) {
    const auto [held, stamp] = keptDocuments_.front();
    keptDocuments_.pop_front();
    if (const auto old = held.lock(); old && old->documentStamp == stamp) old->document.reset();
  }
}

const QTextDocument* MessageRowDelegate::documentOf(const std::shared_ptr<Layout>& layout,
                                                    const ChatMessageItem& message) const {
  if (layout->kind != RowContent::Text) return nullptr;
  if (!layout->document) {
    // Evicted: the same text at the width it was measured at.
    layout->document = textDocumentFor(message);
    layout->document->setTextWidth(layout->geometry.content.width());
    ++layoutCount_;
    keepDocument(layout);
  }
  return layout->document.get();
}

void MessageRowDelegate::layOut(Layout& l, const ChatMessageItem& message) const {
  const int width = std::max(0, l.width);
  l.kind = rowContentFor(message.messagetype());

  if (l.kind == RowContent::System) {
    const QFont font = S::font(kSmallSize);
    const QFontMetrics metrics(font);
    l.texts.content = fromWire(message.content());
    l.systemLines = wrappedLines(l.texts.content, font, width - 2 * S::px(kSystemPaddingH), 0);
    const int lines = std::max<int>(1, static_cast<int>(l.systemLines.size()));
    l.height = 2 * S::px(kSystemPaddingV) + lines * metrics.lineSpacing();
    l.geometry.height = l.height;
    return;
  }

  l.own = isOwn(message);
  const int padH = S::px(kRowPaddingH);
  const int avatar = S::px(kAvatarDiameter);
  const int gap = S::px(kAvatarGap);
  const int itemGap = S::px(kItemGap);
  const int indent = S::px(kHeaderIndent);
  const int columnMax = std::max(1, width - 2 * padH - avatar - gap);
  // Items sit on the sender's side of the column: others' left, own right.
  const int columnStart = padH + avatar + gap;
  const int columnEnd = width - padH - avatar - gap;
  const auto left = [&](int itemWidth, int inset) {
    return l.own ? columnEnd - inset - itemWidth : columnStart + inset;
  };
  int y = S::px(kRowPaddingV);

  const QString senderId = fromWire(message.senderid());
  l.geometry.avatar = QRect(l.own ? width - padH - avatar : padH, y, avatar, avatar);
  l.initials = avatarInitials(senderId);
  l.avatarColour = avatarColor(senderId);

  // Header: the label or the nickname, then the time.
  {
    const QString nickname = bounded(displayName(fromWire(message.sendernickname()), senderId));
    l.texts.time = formatTime(message.createdat());
    const QFontMetrics timeMetrics(S::font(kTimeSize));
    const int timeWidth = l.texts.time.isEmpty() ? 0 : timeMetrics.horizontalAdvance(l.texts.time);
    const int spacing = S::px(kHeaderSpacing);
    const int nameRoom = std::max(1, columnMax - indent - (timeWidth > 0 ? timeWidth + spacing : 0));
    l.adminLabel = message.senderisadmin();
    QSize name;
    if (l.adminLabel) {
      const QFontMetrics metrics(S::font(kLabelSize, QFont::Bold));
      const int padX = S::px(kLabelPaddingH);
      l.texts.header =
          metrics.elidedText(localizedAdmin() + u'-' + nickname, Qt::ElideRight, std::max(1, nameRoom - 2 * padX));
      name = {metrics.horizontalAdvance(l.texts.header) + 2 * padX, metrics.height() + 2 * S::px(kLabelPaddingV)};
    } else {
      const QFontMetrics metrics(S::font(kNameSize));
      l.texts.header = metrics.elidedText(nickname, Qt::ElideRight, nameRoom);
      name = {metrics.horizontalAdvance(l.texts.header), metrics.height()};
    }
    const int height = std::max(name.height(), timeMetrics.height());
    const int between = name.width() > 0 && timeWidth > 0 ? spacing : 0;
    const int headerWidth = name.width() + between + timeWidth;
    const int x = left(headerWidth, indent);
    l.name = QRect(x, y + (height - name.height()) / 2, name.width(), name.height());
    l.time = QRect(x + name.width() + between, y, timeWidth, height);
    l.geometry.header = QRect(x, y, headerWidth, height);
    y += height + itemGap;
  }

  // Reply quote.
  if (message.has_replytopreview()) {
    const ChatMessageItem& preview = message.replytopreview();
    QString content = fromWire(preview.content());
    if (content.isEmpty()) content = app::tr("chat_media");
    const QFont font = S::font(kQuoteSize);
    const QFontMetrics metrics(font);
    const int bar = S::px(kQuoteBar);
    const int padX = S::px(kQuotePaddingH);
    const int padY = S::px(kQuotePaddingV);
    const QString quoted = displayName(fromWire(preview.sendernickname()), fromWire(preview.senderid()));
    l.texts.quote = wrappedLines(bounded(quoted + QStringLiteral(": ") + content), font, columnMax - bar - 2 * padX, 2);
    const int textWidth = std::min(widestLine(l.texts.quote, metrics), std::max(1, columnMax - bar - 2 * padX));
    const int textHeight = static_cast<int>(l.texts.quote.size()) * metrics.lineSpacing();
    const int quoteWidth = bar + 2 * padX + textWidth;
    l.geometry.quote = QRect(left(quoteWidth, 0), y, quoteWidth, textHeight + 2 * padY);
    l.quoteText = QRect(l.geometry.quote.left() + bar + padX, y + padY, textWidth, textHeight);
    y += l.geometry.quote.height() + itemGap;
  }

  // Bubble and its content.
  {
    int padX = S::px(kMediaPadding);
    int padY = padX;
    QSize content;
    switch (l.kind) {
      case RowContent::System:
      case RowContent::Text: {
        padX = S::px(kTextPaddingH);
        padY = S::px(kTextPaddingV);
        const int room = std::max(1, columnMax - 2 * padX);
        auto document = textDocumentFor(message);
        document->setTextWidth(room);
        // Short texts get a bubble of their own width, not the column's.
        const qreal ideal = document->idealWidth();
        if (ideal < room) document->setTextWidth(std::min<qreal>(room, std::ceil(ideal) + 1));
        content = QSize(static_cast<int>(std::ceil(document->textWidth())),
                        static_cast<int>(std::ceil(document->size().height())));
        l.texts.content = document->toPlainText();
        l.document = std::move(document);
        break;
      }
      case RowContent::Image:
      case RowContent::Video: {
        const int boxWidth = std::min(S::px(kMediaWidth), std::max(1, columnMax - 2 * padX));
        content = QSize(boxWidth, static_cast<int>(std::lround(boxWidth * kMediaHeight / kMediaWidth)));
        if (l.kind == RowContent::Video) {
          QString label = bounded(fromWire(message.content()));
          if (label.isEmpty()) label = app::tr("chat_video");
          const QFontMetrics metrics(S::font(kSmallSize));
          const int icon = S::px(kVideoLabelIcon);
          const int labelPadX = S::px(kVideoLabelPaddingH);
          const int inset = S::px(kVideoLabelInset);
          const int room = std::max(1, boxWidth - 2 * inset - 2 * labelPadX - icon - S::px(4));
          l.texts.videoLabel = metrics.elidedText(label, Qt::ElideRight, room);
          const int labelHeight = std::max(icon, metrics.height()) + 2 * S::px(kVideoLabelPaddingV);
          const int labelWidth = 2 * labelPadX + icon + S::px(4) + metrics.horizontalAdvance(l.texts.videoLabel);
          l.videoLabel = QRect(inset, content.height() - inset - labelHeight, labelWidth, labelHeight);
        }
        break;
      }
      case RowContent::File: {
        padX = padY = S::px(kFilePadding);
        const FileContent file = parseFileContent(fromWire(message.content()));
        l.fileTile = fileTileFor(file.extension);
        const int cardWidth = std::min(S::px(kFileCardWidth), std::max(1, columnMax - 2 * padX));
        const int tile = S::px(kFileTile);
        const int textLeft = tile + S::px(kFileTileGap);
        const int room = std::max(1, cardWidth - textLeft);
        const QFont nameFont = S::font(kFileNameSize);
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics sizeMetrics(S::font(kSmallSize));
        l.texts.fileName = wrappedLines(bounded(file.name), nameFont, room, 2);
        l.texts.fileSize = sizeMetrics.elidedText(bounded(file.size), Qt::ElideRight, room);
        const int nameHeight = static_cast<int>(l.texts.fileName.size()) * nameMetrics.lineSpacing();
        const int sizeHeight = l.texts.fileSize.isEmpty() ? 0 : sizeMetrics.height();
        const int between = nameHeight > 0 && sizeHeight > 0 ? S::px(2) : 0;
        const int textHeight = nameHeight + between + sizeHeight;
        content = QSize(cardWidth, std::max(tile, textHeight));
        l.tile = QRect(0, (content.height() - tile) / 2, tile, tile);
        const int textTop = (content.height() - textHeight) / 2;
        l.fileName = QRect(textLeft, textTop, room, nameHeight);
        l.fileSize = QRect(textLeft, textTop + nameHeight + between, room, sizeHeight);
        break;
      }
    }
    const int bubbleWidth = content.width() + 2 * padX;
    l.geometry.bubble = QRect(left(bubbleWidth, 0), y, bubbleWidth, content.height() + 2 * padY);
    l.geometry.content = QRect(l.geometry.bubble.topLeft() + QPoint(padX, padY), content);
    y += l.geometry.bubble.height();
  }

  // Pinned mark.
  if (message.ispinned()) {
    y += itemGap;
    const QFontMetrics metrics(S::font(kPinnedSize));
    const int icon = S::px(kPinnedIcon);
    const int spacing = S::px(kPinnedSpacing);
    l.pinnedLabel =
        metrics.elidedText(app::tr("chat_pinned"), Qt::ElideRight, std::max(1, columnMax - indent - icon - spacing));
    const int textWidth = metrics.horizontalAdvance(l.pinnedLabel);
    const int height = std::max(icon, metrics.height());
    const int markWidth = icon + spacing + textWidth;
    const int x = left(markWidth, indent);
    l.geometry.pinned = QRect(x, y, markWidth, height);
    l.pinnedIcon = QRect(x, y + (height - icon) / 2, icon, icon);
    l.pinnedText = QRect(x + icon + spacing, y, textWidth, height);
    y += height;
  }

  l.geometry.column = l.geometry.header | l.geometry.quote | l.geometry.bubble | l.geometry.pinned;
  l.height = std::max(y, l.geometry.avatar.bottom() + 1) + S::px(kRowPaddingV);
  l.geometry.height = l.height;
}

QPixmap MessageRowDelegate::icon(const QString& name, const QColor& colour, int sizePx, qreal dpr) const {
  const QString key =
      name + u'/' + QString::number(colour.rgba(), 16) + u'/' + QString::number(sizePx) + u'/' + QString::number(dpr);
  auto it = icons_.find(key);
  if (it == icons_.end()) it = icons_.insert(key, iconPixmap(name, colour, sizePx, dpr));
  return *it;
}

QSize MessageRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChatMessageItem* message = messageAt(index);
  if (!message) return {};
  const int width = rowWidth(option);
  return {width, rowHeight(*message, width)};
}

void MessageRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChatMessageItem* message = messageAt(index);
  if (!message || !painter) return;
  QRect rect = option.rect;
  rect.setWidth(rowWidth(option));
  // A message changed behind the view's back gets its new height asked for
  // after this frame.
  if (keptLayout(*message, rect.width())->height != option.rect.height()) {
    QMetaObject::invokeMethod(
        const_cast<MessageRowDelegate*>(this),
        [self = QPointer<MessageRowDelegate>(const_cast<MessageRowDelegate*>(this)), at = QPersistentModelIndex(index)] {
          if (self && at.isValid()) emit self->sizeHintChanged(at);
        },
        Qt::QueuedConnection);
  }
  paintRow(*painter, rect, *message);
}

void MessageRowDelegate::paintRow(QPainter& p, const QRect& rect, const ChatMessageItem& message) const {
  const std::shared_ptr<Layout> kept = keptLayout(message, rect.width());
  const Layout& l = *kept;
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  p.save();
  p.translate(rect.topLeft());
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  if (l.kind == RowContent::System) {
    const QFont font = S::font(kSmallSize);
    const int lineHeight = QFontMetrics(font).lineSpacing();
    p.setFont(font);
    p.setPen(theme::kChatSystemText);
    int y = S::px(kSystemPaddingV);
    for (const QString& line : l.systemLines) {
      p.drawText(QRect(0, y, l.width, lineHeight), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, line);
      y += lineHeight;
    }
    p.restore();
    return;
  }

  // Highlight, at the level the room animates; anything not a number counts as none.
  qreal level = context_.highlightLevel ? context_.highlightLevel(message.messageid()) : 0.0;
  if (!(level > 0)) level = 0;
  level = std::min<qreal>(level, 1);
  if (level > 0) {
    QColor colour = theme::kChatHighlight;
    colour.setAlphaF(static_cast<float>(colour.alphaF() * level));
    const QRectF box = QRectF(0, 0, l.width, l.height)
                           .adjusted(S::pxF(kHighlightInsetH), S::pxF(kHighlightInsetV), -S::pxF(kHighlightInsetH),
                                     -S::pxF(kHighlightInsetV));
    p.fillPath(roundedPath(box, S::pxF(kHighlightRadius)), colour);
  }

  // Avatar.
  p.setPen(Qt::NoPen);
  p.setBrush(l.avatarColour);
  p.drawEllipse(QRectF(l.geometry.avatar));
  p.setFont(S::font(kInitialsSize, QFont::Bold));
  p.setPen(theme::kOnColour);
  p.drawText(l.geometry.avatar, Qt::AlignCenter | Qt::TextSingleLine, l.initials);

  // Header.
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

  // Reply quote: a light box with the accent bar on its left edge.
  if (!l.geometry.quote.isEmpty()) {
    const QPainterPath box = roundedPath(QRectF(l.geometry.quote), S::pxF(kQuoteRadius));
    p.fillPath(box, theme::kChatQuoteBackground);
    p.save();
    p.setClipPath(box);
    p.fillRect(QRect(l.geometry.quote.topLeft(), QSize(S::px(kQuoteBar), l.geometry.quote.height())), theme::kAccent);
    p.restore();
    const QFont font = S::font(kQuoteSize);
    const int lineHeight = QFontMetrics(font).lineSpacing();
    p.setFont(font);
    p.setPen(theme::kChatQuoteText);
    int y = l.quoteText.top();
    for (const QString& line : l.texts.quote) {
      p.drawText(QRect(l.quoteText.left(), y, l.quoteText.width(), lineHeight),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
      y += lineHeight;
    }
  }

  // Bubble with a faint shadow under it.
  const QRectF bubble(l.geometry.bubble);
  const QPainterPath shape = bubblePath(bubble, l.own);
  p.fillPath(bubblePath(bubble.translated(0, S::pxF(1.5)), l.own), theme::kChatBubbleShadow);
  p.fillPath(shape, l.own ? theme::kChatOwnBubble : theme::kChatOtherBubble);

  const QRect content = l.geometry.content;
  p.save();
  p.translate(content.topLeft());
  const QRectF box(QPointF(0, 0), QSizeF(content.size()));
  switch (l.kind) {
    case RowContent::System:
    case RowContent::Text:
      if (const QTextDocument* document = documentOf(kept, message)) {
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, theme::kText);
        context.clip = box;
        document->documentLayout()->draw(&p, context);
      }
      break;
    case RowContent::Image: {
      // The thumbnail when there is one, with the full medium as its fallback.
      const QString media = extractMediaPath(fromWire(message.mediapath()));
      const QString thumbnail = extractMediaPath(fromWire(message.mediathumbnailpath()));
      p.fillPath(roundedPath(box, S::pxF(kMediaRadius)), theme::kChatMediaBox);
      if (!paintCachedImage(p, box, dpr, thumbnail.isEmpty() ? media : thumbnail, thumbnail.isEmpty() ? QString() : media)) {
        const int symbol = S::px(kBrokenSymbol);
        p.drawPixmap(
            QRect(QPoint(content.width() / 2 - symbol / 2, content.height() / 2 - symbol / 2), QSize(symbol, symbol)),
            icon(QStringLiteral("file-earmark-break"), theme::kChatBrokenImage, symbol, dpr));
      }
      break;
    }
    case RowContent::Video: {
      p.fillPath(roundedPath(box, S::pxF(kMediaRadius)), theme::kChatMediaBox);
      // The thumbnail fills the box when the message has one; without a
      // picture the grey box stays (the play button covers the symbol's place).
      if (!message.mediathumbnailpath().empty()) {
        paintCachedImage(p, box, dpr, extractMediaPath(fromWire(message.mediathumbnailpath())), {});
      }
      const qreal button = S::pxF(kPlayButton);
      p.setPen(Qt::NoPen);
      p.setBrush(theme::kChatPlayButton);
      p.drawEllipse(QRectF(box.center() - QPointF(button / 2, button / 2), QSizeF(button, button)));
      const int symbol = S::px(kPlaySymbol);
      // The triangle's weight sits left of its box: nudge it to look centred.
      p.drawPixmap(QRect(QPoint(content.width() / 2 - symbol / 2 + S::px(2), content.height() / 2 - symbol / 2),
                         QSize(symbol, symbol)),
                   icon(QStringLiteral("play-fill"), theme::kOnColour, symbol, dpr));
      const QRect label = l.videoLabel;
      p.setBrush(theme::kChatVideoLabel);
      p.drawRoundedRect(QRectF(label), label.height() / 2.0, label.height() / 2.0);
      const int camera = S::px(kVideoLabelIcon);
      const int x = label.left() + S::px(kVideoLabelPaddingH);
      p.drawPixmap(QRect(QPoint(x, label.center().y() - camera / 2 + 1), QSize(camera, camera)),
                   icon(QStringLiteral("camera-video"), theme::kOnColour, camera, dpr));
      p.setFont(S::font(kSmallSize));
      p.setPen(theme::kOnColour);
      p.drawText(QRect(x + camera + S::px(4), label.top(), label.right() - x - camera - S::px(4), label.height()),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.texts.videoLabel);
      break;
    }
    case RowContent::File: {
      QColor fill = l.fileTile.color;
      fill.setAlphaF(static_cast<float>(kTileOpacity));
      p.fillPath(roundedPath(QRectF(l.tile), S::pxF(kFileTileRadius)), fill);
      const int symbol = S::px(kFileSymbol);
      p.drawPixmap(QRect(l.tile.center() - QPoint(symbol / 2, symbol / 2) + QPoint(1, 1), QSize(symbol, symbol)),
                   icon(l.fileTile.icon, l.fileTile.color, symbol, dpr));
      const QFont nameFont = S::font(kFileNameSize);
      const int lineHeight = QFontMetrics(nameFont).lineSpacing();
      p.setFont(nameFont);
      p.setPen(theme::kText);
      int y = l.fileName.top();
      for (const QString& line : l.texts.fileName) {
        p.drawText(QRect(l.fileName.left(), y, l.fileName.width(), lineHeight),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += lineHeight;
      }
      if (!l.texts.fileSize.isEmpty()) {
        p.setFont(S::font(kSmallSize));
        p.setPen(theme::kChatFileSize);
        p.drawText(l.fileSize, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.texts.fileSize);
      }
      break;
    }
  }
  p.restore();

  // Pinned mark.
  if (!l.geometry.pinned.isEmpty()) {
    p.drawPixmap(l.pinnedIcon, icon(QStringLiteral("pin-angle-fill"), theme::kChatPinned, l.pinnedIcon.width(), dpr));
    p.setFont(S::font(kPinnedSize));
    p.setPen(theme::kChatPinned);
    p.drawText(l.pinnedText, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.pinnedLabel);
  }
  p.restore();
}

RowGeometry MessageRowDelegate::geometry(const ChatMessageItem& message, int width) const {
  return layoutFor(message, width).geometry;
}

RowTexts MessageRowDelegate::texts(const ChatMessageItem& message, int width) const {
  return layoutFor(message, width).texts;
}

const QTextDocument* MessageRowDelegate::textDocument(const ChatMessageItem& message, int width) const {
  return documentOf(keptLayout(message, width), message);
}

RowHit MessageRowDelegate::hitTest(const ChatMessageItem& message, int width, QPoint pos) const {
  const Layout& l = layoutFor(message, width);
  if (l.kind == RowContent::System) return RowHit::None;
  const RowGeometry& g = l.geometry;
  // The avatar is a circle: its box's corners are not it.
  const QPointF fromCentre = QPointF(pos) - QRectF(g.avatar).center();
  const qreal radius = g.avatar.width() / 2.0;
  if (QPointF::dotProduct(fromCentre, fromCentre) <= radius * radius) return RowHit::Avatar;
  if (g.quote.contains(pos)) return RowHit::Quote;
  if (g.bubble.contains(pos)) return RowHit::Content;
  if (g.column.contains(pos)) return RowHit::Column;
  return RowHit::None;
}

bool MessageRowDelegate::avatarActs(const ChatMessageItem& message) const {
  return context_.viewerIsAdmin && !message.senderisadmin();
}

bool MessageRowDelegate::isOwn(const ChatMessageItem& message) const {
  return fromWire(message.senderid()) == context_.ownUserId;
}

void MessageRowDelegate::invalidate(std::int64_t messageId) {
  layouts_.remove(messageId);
  unkept_.reset();
}

void MessageRowDelegate::invalidateAll() {
  layouts_.clear();
  keptDocuments_.clear();
  unkept_.reset();
}

int MessageRowDelegate::takeLayoutCount() {
  const int n = layoutCount_;
  layoutCount_ = 0;
  return n;
}

bool MessageRowDelegate::paintCachedImage(QPainter& p, const QRectF& box, qreal dpr, const QString& path,
                                          const QString& fallbackPath) const {
  if (!context_.image || path.isEmpty()) return false;
  const QSize pixels(std::max(1, int(std::lround(box.width() * dpr))), std::max(1, int(std::lround(box.height() * dpr))));
  const CachedImage shown = context_.image(path, pixels, fallbackPath);
  switch (shown.state) {
    case CachedImage::State::broken:
      return false;
    case CachedImage::State::loading: {
      const qreal side = S::pxF(kMediaSpinner);
      DotSpinner::paint(p, QRectF(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side)), theme::kAccent);
      return true;
    }
    case CachedImage::State::image: {
      // Scaled to cover the box, cut to its rounded shape, centred.
      const QSizeF source = shown.image.size();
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
  return false;
}

const ChatMessageItem* messageAt(const QModelIndex& index) {
  return index.data(kMessageRole).value<const ChatMessageItem*>();
}

}  // namespace app::chat
