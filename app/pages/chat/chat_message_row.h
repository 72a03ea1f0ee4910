#pragma once
// One row of a room's message list, painted: the avatar, the header with the
// sender and time, the reply quote, the bubble with the content by message
// type, the pinned mark and the highlight. The room's list view uses it as
// its item delegate; only the rows on screen are laid out and painted, and a
// row's layout is kept per message id and width until invalidated or until
// the message under that id differs from the one it was laid out from. A
// text is laid out and drawn only as far as a row shows it (some thousands
// of characters, then an ellipsis); the message keeps all of it.
//
// The model gives each row its message through kMessageRole (a
// `const ChatMessageItem*` in a QVariant, valid while the row exists).
#include <QHash>
#include <QVarLengthArray>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QStyledItemDelegate>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "TolvoAPI.pb.h"
#include "app/pages/chat/chat_message_row_selection.h"
#include "app/pages/chat/chat_room_media.h"

class QTextDocument;

namespace app::chat {

namespace internal {
struct RowLayout;
class RowIcons;
}  // namespace internal

inline constexpr int kMessageRole = Qt::UserRole + 1;

// What a point of a row is over, for the room's taps and presses.
enum class RowHit {
  None,     // outside everything that reacts (gaps, a system row)
  Avatar,   // the sender's avatar circle
  Quote,    // the reply quote
  Content,  // the bubble (taps open media; a double tap opens the text)
  Column,   // the rest of the column beside the avatar (header, pinned mark)
};

// What a row shows, by the message's type compared exactly (case-sensitive);
// any other type, "" included, is drawn as text.
enum class RowContent { System, Text, Image, Video, File };
RowContent rowContentFor(const std::string& messageType);
// Whether `message` is an image whose bubble shows `path` (extracted), as
// its picture or its fallback.
bool showsPicture(const ChatMessageItem& message, const QString& path);

// An image bubble's picture box in units: 200 wide (less only when `room`
// is narrower), as tall as the picture's own proportions give, within
// 0.25 and 2 times the width so that a strip or a line stays a box one can
// see and tap (the picture covers it, cut at the middle). A picture of
// unknown size gets the 2:1 placeholder box.
inline constexpr double kImageMinAspect = 0.25;  // height / width
inline constexpr double kImageMaxAspect = 2.0;
inline constexpr double kImagePlaceholderHeight = 100;
QSizeF imageBoxUnits(QSize picture, double room = 200);

// Where the parts of a laid-out row sit, in the row's own coordinates; empty
// rects for the parts a row lacks. `column` bounds the header, quote, bubble
// and pinned mark.
struct RowGeometry {
  QRect avatar, header, quote, bubble, content, pinned, column;
  int height = 0;
};

// The texts a row draws, as laid out.
struct RowTexts {
  QString header;        // the label's text or the nickname, as drawn (elided)
  QString time;
  QStringList quote;     // at most two lines, the last one elided
  QString content;       // a text message's document or a system row's notice, as plain text
  QStringList fileName;  // at most two lines
  QString fileSize;
  QString videoLabel;
};

struct MessageRowContext {
  QString ownUserId;           // the registration's userId: own messages sit right
  bool viewerIsAdmin = false;  // the registration's isAdmin
  // The highlight's level for a message id, 0 (none) to 1 (full); the room
  // animates it over 500 ms. Empty: no highlight anywhere.
  std::function<qreal(std::int64_t messageId)> highlightLevel;
  // What a media box draws for a media path (the room's cached image), in a
  // box of `box` device pixels. Empty: the broken-image symbol everywhere.
  std::function<CachedImage(const QString& path, QSize box, const QString& fallbackPath)> image;
  // The picture's own size for an image bubble's paths, once known. Empty:
  // every picture keeps the placeholder box.
  std::function<std::optional<QSize>(const QString& path, const QString& fallbackPath)> pictureSize = {};
};

class MessageRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit MessageRowDelegate(QObject* parent = nullptr);
  ~MessageRowDelegate() override;

  void setContext(MessageRowContext context);
  const MessageRowContext& context() const { return context_; }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Draws the row of `message` into `rect` (the row's box; its width picks the layout).
  void paintRow(QPainter& painter, const QRect& rect, const ChatMessageItem& message) const;
  RowGeometry geometry(const ChatMessageItem& message, int width) const;
  RowTexts texts(const ChatMessageItem& message, int width) const;
  // The document a text row draws, laid out to its bubble; null for other rows.
  const QTextDocument* textDocument(const ChatMessageItem& message, int width) const;

  // `pos` in the row's own coordinates (0,0 at the row's top-left); `width` the row's width.
  RowHit hitTest(const ChatMessageItem& message, int width, QPoint pos) const;
  // Whether a tap on the avatar acts: the viewer is an administrator and the
  // sender is not.
  bool avatarActs(const ChatMessageItem& message) const;
  bool isOwn(const ChatMessageItem& message) const;

  // Text selection in a text bubble or a system row, by the row's own
  // document; `pos` in the row's own coordinates (it may lie outside the row
  // while a drag goes on). Whether `pos` is over the row's selectable text:
  bool isOverText(const ChatMessageItem& message, int width, QPoint pos) const;
  // Starts a selection at the character nearest `pos`, nothing selected yet;
  // false, and any selection cleared, when the row has no text there.
  bool beginSelection(const ChatMessageItem& message, int width, QPoint pos);
  // Moves the free end to the character nearest `pos` (of the row the
  // selection began in).
  void extendSelection(const ChatMessageItem& message, int width, QPoint pos);
  // Whether `pos` is over the selected characters of this row.
  bool isOverSelection(const ChatMessageItem& message, int width, QPoint pos) const;
  void clearSelection() { selection_.clear(); }
  const TextSelection& selection() const { return selection_; }
  bool hasSelection() const { return selection_.isActive() && !selection_.isEmpty(); }
  QString selectedText() const { return selection_.text(); }

  // Drops kept layouts: one message's (its content changed) or all (the width,
  // the language, the context or the day changed: time texts are laid out too).
  // A selection in a dropped row goes with it.
  void invalidate(std::int64_t messageId);
  void invalidateAll();
  // Rows laid out since the last call, for the benchmarks and tests; a text
  // row drawn again after its document was let go counts once more.
  int takeLayoutCount();
  // Whether a media box drew its turning spinner since the last call: the
  // room repaints for it only while one shows.
  bool takeSpinnerDrawn();

 private:
  using Layout = internal::RowLayout;
  const Layout& layoutFor(const ChatMessageItem& message, int width) const;
  // The kept layout of the message at this width, made anew when what the
  // row shows of the message changed. Without `checkContent` a kept layout
  // of the width is taken as it is, the one last laid out or drawn from this
  // very object first: the view asks every row's size after each change of
  // the list, too many to look into each message; painting looks, and the
  // message-changed signal drops stale ones.
  std::shared_ptr<Layout> keptLayout(const ChatMessageItem& message, int width, bool checkContent = true) const;
  int rowHeight(const ChatMessageItem& message, int width) const;
  void keepDocument(const std::shared_ptr<Layout>& layout) const;
  const QTextDocument* documentOf(const std::shared_ptr<Layout>& layout, const ChatMessageItem& message) const;

  MessageRowContext context_;
  // The layouts under one id: usually one, more while messages that share an
  // id (bad input) are in view, so that neither is laid out on every frame.
  struct Kept {
    std::shared_ptr<Layout> layout;
    std::size_t fingerprint = 0;
    const ChatMessageItem* from = nullptr;  // compared, never read
    int width = 0;
    int height = 0;
  };
  static constexpr qsizetype kVariantsPerId = 4;
  mutable QHash<std::int64_t, QVarLengthArray<Kept, 1>> layouts_;
  mutable int layoutCount_ = 0;
  // A message without an id has nothing to be kept under: its layout lives
  // only until the next one.
  mutable std::shared_ptr<Layout> unkept_;
  // Text documents are large: only the rows laid out or drawn last keep theirs.
  static constexpr std::size_t kKeptDocuments = 128;
  mutable std::deque<std::pair<std::weak_ptr<Layout>, quint64>> keptDocuments_;
  mutable quint64 documentStamp_ = 0;
  std::unique_ptr<internal::RowIcons> icons_;
  TextSelection selection_;
  mutable bool spinnerDrawn_ = false;
};

// The row's message in a model index; null when the index holds none.
const ChatMessageItem* messageAt(const QModelIndex& index);

}  // namespace app::chat

Q_DECLARE_METATYPE(const ChatMessageItem*)
