// The row delegate: which layout a row is drawn from (kept per message id and
// width), what a point of a row is over, and the text selection.
#include "app/pages/chat/chat_message_row.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTextDocument>
#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_media.h"
#include "app/pages/chat/chat_message_row_layout.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;
using internal::kShownTextBytes;

namespace {

// The row width a view lays its rows out at: the item's own width when it
// has one, else the view's.
int rowWidth(const QStyleOptionViewItem& option) {
  // The item's own rect wins. A zero-width rect falls back to the view's viewport, and with no
  // view to a scaled 400 px, so a layout is never made at width 0 by accident.
  if (option.rect.width() > 0) return option.rect.width();
  if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
  return S::px(400);
}

// This is the Boost-style hash_combine step. Shifting the seed both ways makes the result depend
// on the order of the mixed values, so swapped fields give a different fingerprint.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A text by its size and the stretch of it a row can show.
void mixText(std::size_t& seed, const std::string& text) {
  // The size is mixed along with the prefix hash. Two texts that share their first kShownTextBytes
  // but differ in length still give different fingerprints, without hashing the whole text.
  mix(seed, text.size());
  mix(seed, std::hash<std::string_view>{}(std::string_view(text).substr(0, kShownTextBytes)));
}

// What the row shows of a message, hashed: the small fields whole, the texts
// by their sizes and shown stretches. Cheap enough for every drawn row of
// every frame, whatever the message holds (a whole text, nested previews and
// mentions are never read).
std::size_t fingerprintOf(const ChatMessageItem& m) {
  std::size_t seed = 0;
  mix(seed, static_cast<std::size_t>(m.messageid()));
  mix(seed, static_cast<std::size_t>(m.createdat()));
  mix(seed, static_cast<std::size_t>(m.replytomsgid()));
  // The three flags are packed into distinct bits, so one mix covers them all and no two
  // combinations collide.
  mix(seed, (m.senderisadmin() ? 1u : 0u) | (m.ispinned() ? 2u : 0u) | (m.has_replytopreview() ? 4u : 0u));
  // Each pointer refers to the message's own string field, so no text is copied while hashing.
  for (const std::string* text : {&m.messagetype(), &m.senderid(), &m.sendernickname(), &m.content(), &m.mediapath(),
                                  &m.mediathumbnailpath()}) {
    mixText(seed, *text);
  }
  // Only the first preview level is hashed, matching what the quote draws.
  if (m.has_replytopreview()) {
    mixText(seed, m.replytopreview().sendernickname());
    mixText(seed, m.replytopreview().content());
  }
  return seed;
}

// The picture size an image row is laid out with; empty while unknown.
QSize pictureOf(const MessageRowContext& context, const ChatMessageItem& message) {
  // Without a pictureSize callback, or for non-image rows, the empty size makes imageBoxUnits use
  // the placeholder box.
  if (!context.pictureSize || rowContentFor(message.messagetype()) != RowContent::Image) return {};
  const internal::ImagePaths paths = internal::imagePathsOf(message);
  // A size not yet known (nullopt) also becomes the empty QSize, so the row keeps its placeholder
  // until the size arrives and the layout is redone.
  return context.pictureSize(paths.shown, paths.fallback).value_or(QSize());
}

}  // namespace

bool showsPicture(const ChatMessageItem& message, const QString& path) {
  // An empty path never matches, so an image without a thumbnail (empty fallback) is not reported
  // for "".
  if (path.isEmpty() || rowContentFor(message.messagetype()) != RowContent::Image) return false;
  const internal::ImagePaths paths = internal::imagePathsOf(message);
  return paths.shown == path || paths.fallback == path;
}

RowContent rowContentFor(const std::string& messageType) {
  // "system" is tested before the media kinds, so it wins over any media mapping.
  if (messageType == "system") return RowContent::System;
  switch (mediaKindOfType(messageType)) {
    case MediaKind::image: return RowContent::Image;
    case MediaKind::video: return RowContent::Video;
    case MediaKind::file: return RowContent::File;
    case MediaKind::none: break;
  }
  // Both MediaKind::none and any type mediaKindOfType does not map fall through to a text row.
  return RowContent::Text;
}

MessageRowDelegate::MessageRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), icons_(std::make_unique<internal::RowIcons>()) {}
MessageRowDelegate::~MessageRowDelegate() = default;

void MessageRowDelegate::setContext(MessageRowContext context) {
  context_ = std::move(context);
  // Layouts depend on the context (own side, picture sizes), so every kept layout, document and
  // selection is dropped.
  invalidateAll();
}

const MessageRowDelegate::Layout& MessageRowDelegate::layoutFor(const ChatMessageItem& message, int width) const {
  // The reference lives as long as the layout stays kept; for a message with id 0, only until the
  // next such layout is made.
  return *keptLayout(message, width);
}

std::shared_ptr<MessageRowDelegate::Layout> MessageRowDelegate::keptLayout(const ChatMessageItem& message, int width,
                                                                           bool checkContent) const {
  // Builds a fresh layout at this width and counts it in layoutCount_ for takeLayoutCount.
  const auto layOut = [&] {
    auto made = std::make_shared<Layout>();
    made->width = width;
    made->picture = pictureOf(context_, message);
    internal::layOutRow(*made, message, isOwn(message));
    ++layoutCount_;
    return made;
  };
  // Id 0 has no slot in layouts_: each call lays out anew and replaces the one unkept layout.
  if (message.messageid() == 0) {
    unkept_ = layOut();
    return unkept_;
  }
  // operator[] creates an empty variant list for an id seen for the first time.
  auto& variants = layouts_[message.messageid()];
  // Fast path for size hints: without reading the content, take the variant last tied to this very
  // object; otherwise take the first variant at this width, which is the newest since new ones go
  // in at the front.
  if (!checkContent) {
    const Kept* any = nullptr;
    for (const Kept& kept : variants) {
      if (kept.width != width) continue;
      if (kept.from == &message) return kept.layout;
      if (!any) any = &kept;
    }
    if (any) return any->layout;
  }
  // Content path: a variant of this width with the same fingerprint is reused even when it came
  // from another object.
  const std::size_t fingerprint = fingerprintOf(message);
  for (Kept& kept : variants) {
    if (kept.width == width && kept.fingerprint == fingerprint) {
      // Rebinding `from` lets later fast lookups for this object find this variant first.
      kept.from = &message;
      return kept.layout;
    }
  }
  // Another width lays every row out again: layouts of the old one go.
  // This object laid out before with other content: its old layout is stale.
  variants.erase(std::remove_if(variants.begin(), variants.end(),
                                [&](const Kept& kept) { return kept.width != width || kept.from == &message; }),
                 variants.end());
  // The oldest variants sit at the back and are cut. With the new one inserted at the front, an id
  // holds at most kVariantsPerId (4) layouts.
  if (variants.size() >= kVariantsPerId) variants.resize(kVariantsPerId - 1);
  Kept made{layOut(), fingerprint, &message, width, 0};
  // The height is copied out so the variant records what the view was told.
  made.height = made.layout->height;
  // Only text and system layouts carry a document, so only those enter the document queue.
  if (made.layout->document) keepDocument(made.layout);
  variants.insert(variants.begin(), made);
  return made.layout;
}

int MessageRowDelegate::rowHeight(const ChatMessageItem& message, int width) const {
  return keptLayout(message, width, /*checkContent=*/false)->height;
}

void MessageRowDelegate::keepDocument(const std::shared_ptr<Layout>& layout) const {
  // The stamp tells a layout's current document apart from an earlier registration. When an
  // evicted document is rebuilt, the layout gets a new stamp, so the older queue entry no longer
  // matches and cannot drop the new document.
  layout->documentStamp = ++documentStamp_;
  keptDocuments_.emplace_back(layout, layout->documentStamp);
  // Past 128 entries the oldest are popped. A document is reset only when its layout still exists
  // and still carries that entry's stamp; the layout itself and its geometry stay kept.
  while (keptDocuments_.size() > kKeptDocuments) {
    const auto [held, stamp] = keptDocuments_.front();
    keptDocuments_.pop_front();
    if (const auto old = held.lock(); old && old->documentStamp == stamp) old->document.reset();
  }
}

const QTextDocument* MessageRowDelegate::documentOf(const std::shared_ptr<Layout>& layout,
                                                    const ChatMessageItem& message) const {
  // Image, video and file rows have no text document.
  if (layout->kind != RowContent::Text && layout->kind != RowContent::System) return nullptr;
  if (!layout->document) {
    // Evicted: the same text at the width it was measured at.
    layout->document = internal::rowDocument(*layout, message);
    // Rebuilding an evicted document counts as a layout too, as takeLayoutCount's contract says.
    ++layoutCount_;
    keepDocument(layout);
  }
  return layout->document.get();
}

QSize MessageRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChatMessageItem* message = messageAt(index);
  if (!message) return {};
  const int width = rowWidth(option);
  // The view's size hints take the unchecked path, so asking every row after a list change does
  // not fingerprint every message.
  return {width, rowHeight(*message, width)};
}

void MessageRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChatMessageItem* message = messageAt(index);
  if (!message || !painter) return;
  QRect rect = option.rect;
  rect.setWidth(rowWidth(option));
  // A message changed behind the view's back gets its new height asked for
  // after this frame; the size asked for then is this layout's.
  if (keptLayout(*message, rect.width())->height != option.rect.height()) {
    // The call is queued so the signal does not go out in the middle of a paint. The QPointer and
    // the persistent index drop the call when the delegate or the row is gone by then.
    QMetaObject::invokeMethod(
        const_cast<MessageRowDelegate*>(this),
        [self = QPointer<MessageRowDelegate>(const_cast<MessageRowDelegate*>(this)), at = QPersistentModelIndex(index)] {
          if (self && at.isValid()) emit self->sizeHintChanged(at);
        },
        Qt::QueuedConnection);
  }
  // The rect's width comes from rowWidth, so a zero-width item rect still draws at the width the
  // size hint used.
  paintRow(*painter, rect, *message);
}

void MessageRowDelegate::paintRow(QPainter& p, const QRect& rect, const ChatMessageItem& message) const {
  // The shared_ptr keeps this layout alive for the whole paint, even if a later lookup in the same
  // paint evicts its variant.
  const std::shared_ptr<Layout> kept = keptLayout(message, rect.width());
  // Painting gets a pointer to spinnerDrawn_ so a const paint can report a drawn spinner to
  // takeSpinnerDrawn.
  internal::RowPaint with{context_, *icons_, documentOf(kept, message), std::nullopt, &spinnerDrawn_};
  // The selection is drawn only in the row whose message id it began in, and only when it is not
  // empty.
  if (hasSelection() && selection_.messageId() == message.messageid()) with.selection = selection_.range();
  p.save();
  // Layout rects are in the row's own coordinates, so the painter is moved to the row's corner and
  // restored after.
  p.translate(rect.topLeft());
  internal::paintLaidOutRow(p, *kept, message, with);
  p.restore();
}

RowGeometry MessageRowDelegate::geometry(const ChatMessageItem& message, int width) const {
  return layoutFor(message, width).geometry;
}

RowTexts MessageRowDelegate::texts(const ChatMessageItem& message, int width) const {
  return layoutFor(message, width).texts;
}

const QTextDocument* MessageRowDelegate::textDocument(const ChatMessageItem& message, int width) const {
  const std::shared_ptr<Layout> kept = keptLayout(message, width);
  return kept->kind == RowContent::Text ? documentOf(kept, message) : nullptr;
}

RowHit MessageRowDelegate::hitTest(const ChatMessageItem& message, int width, QPoint pos) const {
  const Layout& l = layoutFor(message, width);
  // System rows react to nothing, including the avatar circle they lack.
  if (l.kind == RowContent::System) return RowHit::None;
  const RowGeometry& g = l.geometry;
  // The avatar is a circle: its box's corners are not it.
  const QPointF fromCentre = QPointF(pos) - QRectF(g.avatar).center();
  const qreal radius = g.avatar.width() / 2.0;
  if (QPointF::dotProduct(fromCentre, fromCentre) <= radius * radius) return RowHit::Avatar;
  // Column is tested last because its rect is the union of the header, quote, bubble and pinned
  // rects.
  if (g.quote.contains(pos)) return RowHit::Quote;
  if (g.bubble.contains(pos)) return RowHit::Content;
  if (g.column.contains(pos)) return RowHit::Column;
  return RowHit::None;
}

bool MessageRowDelegate::isOverText(const ChatMessageItem& message, int width, QPoint pos) const {
  const Layout& l = layoutFor(message, width);
  // A bubble's padding counts as its text: a drag may start at its edge.
  if (l.kind == RowContent::Text) return l.geometry.bubble.contains(pos);
  // For a system row only the notice's text box counts, not its padding.
  return l.kind == RowContent::System && l.textBox.contains(pos);
}

bool MessageRowDelegate::beginSelection(const ChatMessageItem& message, int width, QPoint pos) {
  // Clearing first means a failed start leaves no earlier selection behind.
  selection_.clear();
  if (!isOverText(message, width, pos)) return false;
  const std::shared_ptr<Layout> kept = keptLayout(message, width);
  // documentOf rebuilds an evicted document here, so a selection always starts on a laid-out
  // document.
  if (!documentOf(kept, message)) return false;
  // Positions are given relative to the text box, the document's own origin.
  selection_.begin(message.messageid(), kept->document, QPointF(pos - kept->textBox.topLeft()));
  return true;
}

bool MessageRowDelegate::isOverSelection(const ChatMessageItem& message, int width, QPoint pos) const {
  // Only the row the selection began in can be over it, and only where its text is.
  if (!hasSelection() || selection_.messageId() != message.messageid() || !isOverText(message, width, pos)) return false;
  return selection_.covers(QPointF(pos - layoutFor(message, width).textBox.topLeft()));
}

void MessageRowDelegate::extendSelection(const ChatMessageItem& message, int width, QPoint pos) {
  // Extending needs an active selection that began in this same message.
  if (!selection_.isActive() || selection_.messageId() != message.messageid()) return;
  selection_.extend(QPointF(pos - layoutFor(message, width).textBox.topLeft()));
}

bool MessageRowDelegate::avatarActs(const ChatMessageItem& message) const {
  return context_.viewerIsAdmin && !message.senderisadmin();
}

bool MessageRowDelegate::isOwn(const ChatMessageItem& message) const {
  // The wire sender id is compared with the registration's user id; an id that differs in any way
  // counts as someone else's.
  return fromWire(message.senderid()) == context_.ownUserId;
}

void MessageRowDelegate::invalidate(std::int64_t messageId) {
  // All width variants of the id go at once. unkept_ goes too, since it may hold this message's
  // layout.
  layouts_.remove(messageId);
  unkept_.reset();
  if (selection_.isActive() && selection_.messageId() == messageId) selection_.clear();
}

void MessageRowDelegate::invalidateAll() {
  layouts_.clear();
  // The document queue starts over together with the layouts it tracked.
  keptDocuments_.clear();
  unkept_.reset();
  selection_.clear();
}

// Returns the count and resets it to zero in one step, so each layout is counted once.
int MessageRowDelegate::takeLayoutCount() { return std::exchange(layoutCount_, 0); }

bool MessageRowDelegate::takeSpinnerDrawn() { return std::exchange(spinnerDrawn_, false); }

const ChatMessageItem* messageAt(const QModelIndex& index) {
  // An index without a message pointer in that role converts to null.
  return index.data(kMessageRole).value<const ChatMessageItem*>();
}

}  // namespace app::chat
