#pragma once
// Inside the message row: the layout of one row as the delegate keeps it,
// made by layOutRow and drawn by paintLaidOutRow. Only the row's own files
// include this.
#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TolvoAPI.pb.h"
#include "app/pages/chat/chat_format.h"
#include "app/pages/chat/chat_message_row.h"

class QPainter;
class QTextDocument;

namespace app::chat::internal {

// Sizes in units.
inline constexpr double kRowPaddingH = 12;
inline constexpr double kRowPaddingV = 6;
inline constexpr double kAvatarDiameter = 32;
inline constexpr double kAvatarGap = 8;
inline constexpr double kHeaderIndent = 4;
inline constexpr double kHeaderSpacing = 6;  // between the name and the time
inline constexpr double kItemGap = 4;        // between header, quote, bubble and pinned mark
inline constexpr double kLabelPaddingH = 6;
inline constexpr double kLabelPaddingV = 1;
inline constexpr double kQuoteBar = 2;
inline constexpr double kQuotePaddingH = 8;
inline constexpr double kQuotePaddingV = 5;
inline constexpr double kQuoteRadius = 6;
inline constexpr double kBubbleRadius = 16;
inline constexpr double kBubbleTailRadius = 4;
inline constexpr double kTextPaddingH = 12;
inline constexpr double kTextPaddingV = 8;
inline constexpr double kMediaPadding = 4;
inline constexpr double kMediaWidth = 200;
inline constexpr double kMediaHeight = 150;  // a video's box
inline constexpr double kMediaRadius = 12;
inline constexpr double kBrokenSymbol = 40;
inline constexpr double kMediaSpinner = 20;
inline constexpr double kPlayButton = 48;
inline constexpr double kPlaySymbol = 24;
inline constexpr double kVideoLabelInset = 8;
inline constexpr double kVideoLabelPaddingH = 6;
inline constexpr double kVideoLabelPaddingV = 2;
inline constexpr double kVideoLabelIcon = 14;
inline constexpr double kFilePadding = 10;
inline constexpr double kFileCardWidth = 220;
inline constexpr double kFileTile = 40;
inline constexpr double kFileTileRadius = 8;
inline constexpr double kFileSymbol = 22;
inline constexpr double kFileTileGap = 10;
inline constexpr double kPinnedIcon = 12;
inline constexpr double kPinnedSpacing = 3;
inline constexpr double kSystemPaddingH = 24;
inline constexpr double kSystemPaddingV = 8;
inline constexpr double kHighlightInsetH = 4;
inline constexpr double kHighlightInsetV = 2;
inline constexpr double kHighlightRadius = 12;
inline constexpr double kTileOpacity = 0.12;

// Font sizes in units.
inline constexpr double kNameSize = 12;
inline constexpr double kLabelSize = 11;
inline constexpr double kTimeSize = 11;
inline constexpr double kInitialsSize = 13;
inline constexpr double kQuoteSize = 13;
inline constexpr double kTextSize = 15;
inline constexpr double kCodeSize = 14;
inline constexpr double kFileNameSize = 14;
inline constexpr double kSmallSize = 12;  // file size, video label, system notices
inline constexpr double kPinnedSize = 11;

// A message's text is laid out and drawn in its row up to this many UTF-16
// units or lines, whichever comes first, then an ellipsis: a text of any
// length costs no more than a long one. The full-screen page shows the rest.
inline constexpr qsizetype kShownTextUnits = 3000;
inline constexpr int kShownTextLines = 100;

// Enough of a wire text's UTF-8 for what a row shows of it (an ellipsis
// included): at most three bytes make a UTF-16 unit, four bytes two units.
inline constexpr std::size_t kShownTextBytes = 3 * kShownTextUnits + 4;
// A line or two (names, quotes, labels) never shows more than this many units
// of its source.
inline constexpr qsizetype kShortTextUnits = 1000;

// The first kShownTextBytes of a wire text, decoded: a huge text is never
// decoded whole to lay out a row.
QString wirePrefix(const std::string& text);
// At most kShortTextUnits of `text`, never splitting a surrogate pair.
QString bounded(QString text);
// The stretch of `text` a row shows; `cut` tells whether anything was left off.
QString shownText(const QString& text, bool* cut = nullptr);

struct RowLayout {
  int width = 0;
  int height = 0;
  RowContent kind = RowContent::Text;
  bool own = false;
  RowGeometry geometry;
  RowTexts texts;

  QString initials;
  QColor avatarColour;
  bool adminLabel = false;
  QRect name;  // the administrator's label box, or the nickname
  QRect time;
  QRect quoteText;

  // The selectable text of a text bubble or a system row, in row
  // coordinates; its document is kept only for the rows laid out or drawn
  // last (documents are large), and made again when an evicted row is drawn.
  QRect textBox;
  std::shared_ptr<QTextDocument> document;
  quint64 documentStamp = 0;

  // An image row's picture size (its own pixels, upright) as known when it
  // was laid out; empty while unknown. Set before layOutRow, like `width`.
  QSize picture;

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

// What an image bubble shows: the thumbnail when there is one, falling back
// to the full medium; else the full medium alone. Both extracted.
struct ImagePaths {
  QString shown;
  QString fallback;
};
ImagePaths imagePathsOf(const ChatMessageItem& message);

// Lays the row of `message` out at `layout.width`; `own` places it on the right.
void layOutRow(RowLayout& layout, const ChatMessageItem& message, bool own);
// The document of a text bubble or a system row, at the width its layout
// measured; null for other rows.
std::shared_ptr<QTextDocument> rowDocument(const RowLayout& layout, const ChatMessageItem& message);

// Icons drawn once per name, colour, size and pixel ratio.
class RowIcons {
 public:
  QPixmap get(const QString& name, const QColor& colour, int sizePx, qreal dpr);

 private:
  QHash<QString, QPixmap> pixmaps_;
};

struct RowPaint {
  const MessageRowContext& context;
  RowIcons& icons;
  const QTextDocument* document = nullptr;  // the row's text, laid out; null for media rows
  std::optional<std::pair<int, int>> selection;  // selected characters of the text, start and end
  bool* drewSpinner = nullptr;                   // set when a media box drew its turning spinner
};

// Draws a laid-out row with its top-left at the painter's origin.
void paintLaidOutRow(QPainter& painter, const RowLayout& layout, const ChatMessageItem& message, const RowPaint& with);

}  // namespace app::chat::internal
