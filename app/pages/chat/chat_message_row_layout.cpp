// Where each part of a message row goes, piece by piece: a system row's
// notice, or the avatar, the header, the reply quote, the bubble with its
// content by type and the pinned mark.
#include "app/pages/chat/chat_message_row_layout.h"

#include <QFontMetrics>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "app/pages/chat/chat_common.h"
#include "app/src/localization.h"
#include "app/ui/icons.h"
#include "app/ui/text_elide.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat::internal {

using S = WindowsScaler;

namespace {

// Widest pixel advance among the lines; 0 for an empty list.
int widestLine(const QStringList& lines, const QFontMetrics& metrics) {
  int widest = 0;
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest;
}

std::shared_ptr<QTextDocument> emptyDocument() {
  auto document = std::make_shared<QTextDocument>();
  // Row documents are only displayed, so the undo stack is turned off. A zero margin makes the
  // document's size equal the text box.
  document->setUndoRedoEnabled(false);
  document->setDocumentMargin(0);
  return document;
}

// A text message's document, unwrapped (the caller sets its width): the
// markdown of the shown stretch, and an ellipsis when the text goes on.
std::shared_ptr<QTextDocument> textDocumentFor(const ChatMessageItem& message) {
  auto document = emptyDocument();
  QTextOption option = document->defaultTextOption();
  // WrapAtWordBoundaryOrAnywhere breaks a word longer than the bubble mid-word instead of letting
  // it overflow.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document->setDefaultTextOption(option);
  const MarkdownStyle style{S::font(kTextSize), S::font(kCodeSize), theme::kText, theme::kAccent, 1.0};
  document->setDefaultFont(style.base);
  bool cut = false;
  // Only the wire prefix is converted, then cut to the shown limits; `cut` is set when anything
  // was left out.
  writeMarkdown(*document, shownText(wirePrefix(message.content()), &cut), style);
  if (cut) {
    QTextCharFormat plain;
    plain.setFont(style.base);
    plain.setForeground(style.text);
    QTextCursor end(document.get());
    end.movePosition(QTextCursor::End);
    // The ellipsis is inserted at the end with an explicit plain base format, so it does not take
    // on the format of the last markdown run.
    end.insertText(QString(QChar(0x2026)), plain);
  }
  return document;
}

// A system row's notice as literal text, centred, in the notice's grey
// (the painter's text colour).
std::shared_ptr<QTextDocument> systemDocumentFor(const ChatMessageItem& message) {
  auto document = emptyDocument();
  QTextOption option = document->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(Qt::AlignHCenter);
  document->setDefaultTextOption(option);
  document->setDefaultFont(S::font(kSmallSize));
  bool cut = false;
  QString text = shownText(wirePrefix(message.content()), &cut);
  // The notice is set as plain text, so markdown characters in it are drawn literally.
  if (cut) text += QChar(0x2026);
  document->setPlainText(text);
  return document;
}

void layOutSystem(RowLayout& l, const ChatMessageItem& message) {
  const int padH = S::px(kSystemPaddingH);
  const int padV = S::px(kSystemPaddingV);
  auto document = systemDocumentFor(message);
  // At least 1 px wide, so a row narrower than its padding still lays out.
  const int textWidth = std::max(1, l.width - 2 * padH);
  document->setTextWidth(textWidth);
  // At least one line tall, so an empty notice still gets a row of visible height.
  const int textHeight = std::max(QFontMetrics(S::font(kSmallSize)).lineSpacing(),
                                  static_cast<int>(std::ceil(document->size().height())));
  l.textBox = QRect(padH, padV, textWidth, textHeight);
  l.texts.content = document->toPlainText();
  l.document = std::move(document);
  l.height = 2 * padV + textHeight;
  l.geometry.height = l.height;
}

// The column beside the avatar; items sit on the sender's side of it.
struct Column {
  int start = 0;  // for others' rows, the left edge
  int end = 0;    // for own rows, the right edge
  int width = 0;
  bool own = false;
  // Own rows line up from the right edge. Example: end 500, inset 8 and an item 100 wide give left
  // 392; others' rows start at start + inset.
  int left(int itemWidth, int inset) const { return own ? end - inset - itemWidth : start + inset; }
};

int layOutHeader(RowLayout& l, const ChatMessageItem& message, const Column& column, int y) {
  const int indent = S::px(kHeaderIndent);
  // The nickname falls back to the sender id through displayName and is capped by bounded before
  // elision.
  const QString nickname = bounded(displayName(wirePrefix(message.sendernickname()), wirePrefix(message.senderid())));
  l.texts.time = formatTime(message.createdat());
  const QFontMetrics timeMetrics(S::font(kTimeSize));
  const int timeWidth = l.texts.time.isEmpty() ? 0 : timeMetrics.horizontalAdvance(l.texts.time);
  const int spacing = S::px(kHeaderSpacing);
  // The time and one spacing are reserved only when there is a time. Example: column 300, indent
  // 10, time 40 and spacing 6 leave 244 for the name.
  const int nameRoom = std::max(1, column.width - indent - (timeWidth > 0 ? timeWidth + spacing : 0));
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
  // The spacing goes in only when both the name and the time have width.
  const int between = name.width() > 0 && timeWidth > 0 ? spacing : 0;
  const int headerWidth = name.width() + between + timeWidth;
  const int x = column.left(headerWidth, indent);
  // The name is centred vertically in the header, since the label or font may be shorter than the
  // time.
  l.name = QRect(x, y + (height - name.height()) / 2, name.width(), name.height());
  l.time = QRect(x + name.width() + between, y, timeWidth, height);
  l.geometry.header = QRect(x, y, headerWidth, height);
  // Each step returns the y where the next part starts, gap included.
  return y + height + S::px(kItemGap);
}

int layOutQuote(RowLayout& l, const ChatMessageItem& message, const Column& column, int y) {
  // Without a preview the quote takes no height.
  if (!message.has_replytopreview()) return y;
  // Only the first level is drawn: a preview's own preview is never read.
  const ChatMessageItem& preview = message.replytopreview();
  QString content = wirePrefix(preview.content());
  // A preview with no text (a media message) shows the localized media word.
  if (content.isEmpty()) content = app::tr("chat_media");
  const QFont font = S::font(kQuoteSize);
  const QFontMetrics metrics(font);
  const int bar = S::px(kQuoteBar);
  const int padX = S::px(kQuotePaddingH);
  const int padY = S::px(kQuotePaddingV);
  const int room = std::max(1, column.width - bar - 2 * padX);
  l.texts.quote =
      elideToLines(bounded(bounded(displayName(wirePrefix(preview.sendernickname()), wirePrefix(preview.senderid()))) +
                           QStringLiteral(": ") + content), font, room, 2);
  // Capped at room, so the quote box never grows past the column.
  const int textWidth = std::min(widestLine(l.texts.quote, metrics), room);
  const int textHeight = static_cast<int>(l.texts.quote.size()) * metrics.lineSpacing();
  const int quoteWidth = bar + 2 * padX + textWidth;
  // The quote sits on the sender's side of the column with no inset.
  l.geometry.quote = QRect(column.left(quoteWidth, 0), y, quoteWidth, textHeight + 2 * padY);
  l.quoteText = QRect(l.geometry.quote.left() + bar + padX, y + padY, textWidth, textHeight);
  return y + l.geometry.quote.height() + S::px(kItemGap);
}

QSize layOutText(RowLayout& l, const ChatMessageItem& message, int room) {
  auto document = textDocumentFor(message);
  document->setTextWidth(room);
  // Short texts get a bubble of their own width, not the column's.
  const qreal ideal = document->idealWidth();
  // A short text narrows its document to the ideal width plus 1 px, which keeps rounding from
  // rewrapping its last word. Example: room 300 and ideal 120.4 give 122.
  if (ideal < room) document->setTextWidth(std::min<qreal>(room, std::ceil(ideal) + 1));
  // The size is read after any narrowing, so the bubble fits the text.
  const QSize content(static_cast<int>(std::ceil(document->textWidth())),
                      static_cast<int>(std::ceil(document->size().height())));
  l.texts.content = document->toPlainText();
  l.document = std::move(document);
  return content;
}

QSize layOutImage(const RowLayout& l, int room) {
  // The box is worked out in units, then converted to pixels; the width is clamped to room again,
  // since rounding may push it over.
  const QSizeF box = imageBoxUnits(l.picture, S::units(room));
  return {std::min(room, S::px(box.width())), std::max(1, S::px(box.height()))};
}

QSize layOutVideo(RowLayout& l, const ChatMessageItem& message, int room) {
  const int boxWidth = std::min(S::px(kMediaWidth), room);
  // The video box keeps the media constants' proportions at whatever width it gets.
  const QSize content(boxWidth, static_cast<int>(std::lround(boxWidth * kMediaHeight / kMediaWidth)));
  QString label = bounded(wirePrefix(message.content()));
  if (label.isEmpty()) label = app::tr("chat_video");
  const QFontMetrics metrics(S::font(kSmallSize));
  const int icon = S::px(kVideoLabelIcon);
  const int labelPadX = S::px(kVideoLabelPaddingH);
  const int inset = S::px(kVideoLabelInset);
  // The label's text room leaves out the insets, the paddings, the icon and a 4 px gap.
  const int labelRoom = std::max(1, boxWidth - 2 * inset - 2 * labelPadX - icon - S::px(4));
  l.texts.videoLabel = metrics.elidedText(label, Qt::ElideRight, labelRoom);
  const int labelHeight = std::max(icon, metrics.height()) + 2 * S::px(kVideoLabelPaddingV);
  const int labelWidth = 2 * labelPadX + icon + S::px(4) + metrics.horizontalAdvance(l.texts.videoLabel);
  // The label sits at the box's bottom-left corner, inside the inset.
  l.videoLabel = QRect(inset, content.height() - inset - labelHeight, labelWidth, labelHeight);
  return content;
}

QSize layOutFile(RowLayout& l, const ChatMessageItem& message, int room) {
  const FileContent file = parseFileContent(wirePrefix(message.content()));
  l.fileTile = fileTileFor(file.extension);
  const int cardWidth = std::min(S::px(kFileCardWidth), room);
  const int tile = S::px(kFileTile);
  const int textLeft = tile + S::px(kFileTileGap);
  const int textRoom = std::max(1, cardWidth - textLeft);
  const QFont nameFont = S::font(kFileNameSize);
  const QFontMetrics nameMetrics(nameFont);
  const QFontMetrics sizeMetrics(S::font(kSmallSize));
  l.texts.fileName = elideToLines(file.name, nameFont, textRoom, 2);
  l.texts.fileSize = sizeMetrics.elidedText(bounded(file.size), Qt::ElideRight, textRoom);
  const int nameHeight = static_cast<int>(l.texts.fileName.size()) * nameMetrics.lineSpacing();
  const int sizeHeight = l.texts.fileSize.isEmpty() ? 0 : sizeMetrics.height();
  // The 2 px gap goes in only when both the name and the size are drawn.
  const int between = nameHeight > 0 && sizeHeight > 0 ? S::px(2) : 0;
  const int textHeight = nameHeight + between + sizeHeight;
  // The card is at least as tall as its tile; the tile and the text block are each centred
  // vertically in it.
  const QSize content(cardWidth, std::max(tile, textHeight));
  l.tile = QRect(0, (content.height() - tile) / 2, tile, tile);
  const int textTop = (content.height() - textHeight) / 2;
  l.fileName = QRect(textLeft, textTop, textRoom, nameHeight);
  l.fileSize = QRect(textLeft, textTop + nameHeight + between, textRoom, sizeHeight);
  return content;
}

int layOutBubble(RowLayout& l, const ChatMessageItem& message, const Column& column, int y) {
  int padX = S::px(kMediaPadding);
  // Media rows keep the media padding; text and file rows use their own.
  int padY = padX;
  if (l.kind == RowContent::Text) {
    padX = S::px(kTextPaddingH);
    padY = S::px(kTextPaddingV);
  } else if (l.kind == RowContent::File) {
    padX = padY = S::px(kFilePadding);
  }
  const int room = std::max(1, column.width - 2 * padX);
  QSize content;
  switch (l.kind) {
    // System rows never reach here, since layOutRow lays them out on their own; the case only
    // shares the text branch.
    case RowContent::System:  // laid out on its own
    case RowContent::Text:
      content = layOutText(l, message, room);
      break;
    case RowContent::Image:
      content = layOutImage(l, room);
      break;
    case RowContent::Video:
      content = layOutVideo(l, message, room);
      break;
    case RowContent::File:
      content = layOutFile(l, message, room);
      break;
  }
  const int bubbleWidth = content.width() + 2 * padX;
  l.geometry.bubble = QRect(column.left(bubbleWidth, 0), y, bubbleWidth, content.height() + 2 * padY);
  l.geometry.content = QRect(l.geometry.bubble.topLeft() + QPoint(padX, padY), content);
  // A text row's selection and drawing use the content box.
  if (l.kind == RowContent::Text) l.textBox = l.geometry.content;
  return y + l.geometry.bubble.height();
}

int layOutPinned(RowLayout& l, const ChatMessageItem& message, const Column& column, int y) {
  // An unpinned message adds neither a gap nor a mark.
  if (!message.ispinned()) return y;
  y += S::px(kItemGap);
  const int indent = S::px(kHeaderIndent);
  const QFontMetrics metrics(S::font(kPinnedSize));
  const int icon = S::px(kPinnedIcon);
  const int spacing = S::px(kPinnedSpacing);
  l.pinnedLabel =
      metrics.elidedText(app::tr("chat_pinned"), Qt::ElideRight, std::max(1, column.width - indent - icon - spacing));
  const int textWidth = metrics.horizontalAdvance(l.pinnedLabel);
  const int height = std::max(icon, metrics.height());
  const int markWidth = icon + spacing + textWidth;
  const int x = column.left(markWidth, indent);
  l.geometry.pinned = QRect(x, y, markWidth, height);
  l.pinnedIcon = QRect(x, y + (height - icon) / 2, icon, icon);
  l.pinnedText = QRect(x + icon + spacing, y, textWidth, height);
  return y + height;
}

}  // namespace

ImagePaths imagePathsOf(const ChatMessageItem& message) {
  const QString media = extractMediaPath(fromWire(message.mediapath()));
  const QString thumbnail = extractMediaPath(fromWire(message.mediathumbnailpath()));
  // An image with a thumbnail shows the thumbnail and falls back to the full media; without one it
  // shows the media itself with no fallback.
  if (thumbnail.isEmpty()) return {media, {}};
  return {thumbnail, media};
}

QString wirePrefix(const std::string& text) {
  // Only the first kShownTextBytes bytes are converted, so a huge text is never converted whole.
  return fromWire(text.size() <= kShownTextBytes ? text : text.substr(0, kShownTextBytes));
}

QString bounded(QString text) {
  // Capped in UTF-16 units; when the cut would fall after a high surrogate, that unit goes too, so
  // a surrogate pair is never split.
  if (text.size() <= kShortTextUnits) return text;
  qsizetype n = kShortTextUnits;
  if (text.at(n - 1).isHighSurrogate()) --n;
  text.truncate(n);
  return text;
}

QString shownText(const QString& text, bool* cut) {
  // The text is limited both by units and by lines. Example: with a 3-line limit, "a\nb\nc\nd"
  // stops at the third newline, index 5, giving "a\nb\nc".
  qsizetype end = std::min(text.size(), kShownTextUnits);
  int lines = 1;
  for (qsizetype i = 0; i < end; ++i) {
    if (text[i] == u'\n' && ++lines > kShownTextLines) {
      end = i;
      break;
    }
  }
  // The end is stepped back off a high surrogate, so a pair is never split at the cut.
  if (end < text.size() && end > 0 && text[end - 1].isHighSurrogate()) --end;
  // `cut` is true whenever any of the text was left out.
  if (cut) *cut = end < text.size();
  return text.first(end);
}

void layOutRow(RowLayout& l, const ChatMessageItem& message, bool own) {
  // A negative width is treated as 0.
  l.width = std::max(0, l.width);
  l.kind = rowContentFor(message.messagetype());
  if (l.kind == RowContent::System) {
    layOutSystem(l, message);
    return;
  }

  l.own = own;
  const int width = l.width;
  const int padH = S::px(kRowPaddingH);
  const int avatar = S::px(kAvatarDiameter);
  const int gap = S::px(kAvatarGap);
  // The column sits between the avatar and the far padding; its width is at least 1, so a very
  // narrow row still lays out.
  const Column column{padH + avatar + gap, width - padH - avatar - gap, std::max(1, width - 2 * padH - avatar - gap),
                      own};
  int y = S::px(kRowPaddingV);

  const QString senderId = fromWire(message.senderid());
  // Own rows put the avatar at the right edge, others' at the left; both start at the top padding.
  l.geometry.avatar = QRect(own ? width - padH - avatar : padH, y, avatar, avatar);
  l.initials = avatarInitials(senderId);
  l.avatarColour = avatarColor(senderId);

  // The parts stack in this order; each returns the y the next one starts at.
  y = layOutHeader(l, message, column, y);
  y = layOutQuote(l, message, column, y);
  y = layOutBubble(l, message, column, y);
  y = layOutPinned(l, message, column, y);

  // Parts a row lacks keep empty rects, which add nothing to the union.
  l.geometry.column = l.geometry.header | l.geometry.quote | l.geometry.bubble | l.geometry.pinned;
  // The row is at least as tall as the avatar. QRect::bottom() is top + height - 1, hence the + 1.
  l.height = std::max(y, l.geometry.avatar.bottom() + 1) + S::px(kRowPaddingV);
  l.geometry.height = l.height;
}

// Rebuilds only a row's document at its stored text-box width, without laying out the rest of the
// row again.
std::shared_ptr<QTextDocument> rowDocument(const RowLayout& l, const ChatMessageItem& message) {
  std::shared_ptr<QTextDocument> document;
  if (l.kind == RowContent::Text) {
    document = textDocumentFor(message);
  } else if (l.kind == RowContent::System) {
    document = systemDocumentFor(message);
  } else {
    return nullptr;
  }
  document->setTextWidth(l.textBox.width());
  return document;
}

QPixmap RowIcons::get(const QString& name, const QColor& colour, int sizePx, qreal dpr) {
  // The key combines the name, the colour's RGBA in hex, the size and the device pixel ratio;
  // every distinct combination is cached once.
  const QString key =
      name + u'/' + QString::number(colour.rgba(), 16) + u'/' + QString::number(sizePx) + u'/' + QString::number(dpr);
  auto it = pixmaps_.find(key);
  // The pixmap is drawn on the first request only; later requests copy it from the cache.
  if (it == pixmaps_.end()) it = pixmaps_.insert(key, iconPixmap(name, colour, sizePx, dpr));
  return *it;
}

}  // namespace app::chat::internal

namespace app::chat {

QSizeF imageBoxUnits(QSize picture, double room) {
  using namespace internal;
  // The width is clamped to between 1 unit and kMediaWidth, 200 units.
  const double width = std::clamp(room, 1.0, kMediaWidth);
  if (picture.width() <= 0 || picture.height() <= 0) {
    // A picture of unknown or empty size gets the 2:1 placeholder: 200 wide gives 100 tall.
    return {width, width * kImagePlaceholderHeight / kMediaWidth};
  }
  // Example: a 1000×100 picture (aspect 0.1) clamps to 0.25, giving 200×50; a 100×1000 picture
  // (aspect 10) clamps to 2, giving 200×400.
  const double aspect = std::clamp(double(picture.height()) / picture.width(), kImageMinAspect, kImageMaxAspect);
  return {width, width * aspect};
}

}  // namespace app::chat
