// The painted message row of a chat room: what each part of a row answers to
// a tap, how own and others' rows are placed, what is drawn for each message
// type, that names and texts stay literal, how rows grow, that layouts are
// kept, that any message is shown only as far as a row shows it, text
// selection, and pictures of rows of every kind, of a cut row and of a
// selection.
#include "app/pages/chat/chat_message_row.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <cmath>
#include <functional>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "app/src/localization.h"
#include "app/ui/screenshot.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"
#include "testing/fake_clock.h"

using app::WindowsScaler;
using app::chat::MessageRowContext;
using app::chat::MessageRowDelegate;
using app::chat::RowContent;
using app::chat::RowHit;

namespace {

// The row width in pixels for nearly every geometry, texts and render call, and the width of the
// ShownList view. Kept layouts are per width: asking for the same message at 200 lays it out
// again. So sharing one constant lets measuring, hit tests and drawing reuse one layout.
constexpr int kWidth = 300;

// Every message is in room 1. The default sender "u-1001" is not the fixture's own id "me", so a
// row built without a sender argument is another participant's row and is placed on the left.
ChatMessageItem message(std::int64_t id, const std::string& type, const std::string& content,
                        const std::string& sender = "u-1001", const std::string& nickname = "Lan") {
  ChatMessageItem m;
  m.set_messageid(id);
  m.set_roomid(1);
  m.set_messagetype(type);
  m.set_content(content);
  m.set_senderid(sender);
  m.set_sendernickname(nickname);
  return m;
}

// Works on a copy and returns it with a reply to message 7. The preview's nickname and content are
// the two fields the quote line is built from, as "nickname: content", e.g. "Mei: see you".
ChatMessageItem withQuote(ChatMessageItem m, const std::string& nickname, const std::string& content) {
  m.set_replytomsgid(7);
  ChatMessageItem* preview = m.mutable_replytopreview();
  preview->set_messageid(7);
  preview->set_sendernickname(nickname);
  preview->set_content(content);
  return m;
}

// The height comes from geometry at the same width that paintRow then draws, so drawing reuses the
// kept layout. std::max(1, height) keeps the QImage non-null if a row has no height.
QImage render(const MessageRowDelegate& delegate, const ChatMessageItem& m, int width = kWidth) {
  const int height = delegate.geometry(m, width).height;
  QImage image(width, std::max(1, height), QImage::Format_ARGB32_Premultiplied);
  // A white background lets inkSpan and the colour checks treat any pixel that is not pure white
  // as drawn by the row.
  image.fill(Qt::white);
  QPainter p(&image);
  delegate.paintRow(p, QRect(0, 0, width, height), m);
  return image;
}

// The leftmost and rightmost columns of `area` that hold anything but white.
std::pair<int, int> inkSpan(const QImage& image, const QRect& area) {
  // With no ink at all the result is {int max, -1}, so first > last. Callers check last >= first
  // before using the span.
  int first = std::numeric_limits<int>::max();
  int last = -1;
  // Clipping keeps pixel() reads inside the image when a region from geometry reaches past its
  // edges.
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (image.pixel(x, y) != qRgb(255, 255, 255)) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

// Each test gets a fresh delegate, so the kept layouts and the layout counter start empty. Tests
// that change the context do so on this same delegate.
class ChatMessageRow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Strings such as the video label and the media quote come from app::tr, so the language must
    // be loaded before any row is laid out.
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
    // The context fields in the order the tests use them: the viewer's own sender id, whether the
    // viewer is an administrator, a highlight level per message id, and an image lookup.
    // pictureSize is set apart from these where a test needs it.
    delegate.setContext(MessageRowContext{QStringLiteral("me"), false, {}, {}});
  }

  // The messages as a shown list drawn by the fixture's delegate, laid out
  // and drawn once. The messages must outlive it.
  struct ShownList {
    // Each item holds a pointer to the message under kMessageRole, not a copy. Editing messages[i]
    // afterwards therefore changes what the row reads, with no model signal. Appending to a
    // std::deque keeps references to earlier elements valid.
    ShownList(const std::deque<ChatMessageItem>& messages, MessageRowDelegate& rows) {
      for (const ChatMessageItem& m : messages) {
        auto* item = new QStandardItem;
        item->setData(QVariant::fromValue<const ChatMessageItem*>(&m), app::chat::kMessageRole);
        model.appendRow(item);
      }
      view.setItemDelegate(&rows);
      view.setModel(&model);
      // With the scroll bar off, the viewport keeps the full kWidth. Measuring and drawing then
      // ask the delegate at the same width, and the 2000-pixel height holds all the rows the tests
      // use.
      view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      view.resize(kWidth, 2000);
      view.show();
      // doItemsLayout measures every row and grab paints them. After construction each row has
      // been laid out and drawn once, and the tests count layouts from there.
      view.doItemsLayout();
      view.grab();
    }
    // The delegate is the fixture's member, not owned by the view, so it is unset from the view
    // before the view is destroyed.
    ~ShownList() { view.setItemDelegate(nullptr); }
    // The height the list gave the row. It can lag behind the delegate's current geometry until
    // the list lays out again.
    int rowHeight(int row) const { return view.visualRect(model.index(row, 0)).height(); }

    QStandardItemModel model;
    QListView view;
  };

  MessageRowDelegate delegate;
};

// ---- Content by type

TEST_F(ChatMessageRow, ContentKindComparesTheTypeExactly) {
  // Only the exact lowercase names map to their kinds. Case changes, a trailing space, an unknown
  // name, the empty string and "image" followed by a NUL all fall back to Text. The NUL survives
  // because the std::string is built with an explicit length of 6.
  const std::vector<std::pair<std::string, RowContent>> cases = {
      {"text", RowContent::Text},
      {"image", RowContent::Image},
      {"video", RowContent::Video},
      {"file", RowContent::File},
      {"system", RowContent::System},
      {"", RowContent::Text},
      {"Image", RowContent::Text},
      {"SYSTEM", RowContent::Text},
      {"file ", RowContent::Text},
      {"sticker", RowContent::Text},
      {std::string("image\0", 6), RowContent::Text},
  };
  for (const auto& [type, kind] : cases) {
    // The quotes around the type make the empty and trailing-space cases readable in a failure.
    EXPECT_EQ(app::chat::rowContentFor(type), kind) << '"' << type << '"';
  }
}

TEST_F(ChatMessageRow, UnknownAndEmptyTypesAreDrawnAsText) {
  int id = 1;
  // Types that are not an exact kind are laid out as text rows, each with a text document, a
  // bubble and an avatar. The content's markdown is applied, yet "hello" survives in the plain
  // text.
  for (const char* type : {"", "sticker", "Text", "IMAGE", "System"}) {
    const ChatMessageItem m = message(id++, type, "hello **there**");
    SCOPED_TRACE(type);
    const QTextDocument* document = delegate.textDocument(m, kWidth);
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("hello")));
    EXPECT_FALSE(delegate.geometry(m, kWidth).bubble.isEmpty());
    EXPECT_FALSE(delegate.geometry(m, kWidth).avatar.isEmpty());
  }
  // Media and system rows draw no text document.
  for (const char* type : {"image", "video", "file", "system"}) {
    // For the four non-text kinds textDocument returns null. The content "x.pdf|1 KB" would be a
    // valid file card. The ids keep rising, so no message meets another's kept layout.
    EXPECT_EQ(delegate.textDocument(message(id++, type, "x.pdf|1 KB"), kWidth), nullptr) << type;
  }
}

TEST_F(ChatMessageRow, FileCardsSplitTheContentAtTheBar) {
  struct Case {
    const char* content;
    QStringList name;
    QString size;
  };
  // The content is split at the bars: the first piece is the name, the second the size, and pieces
  // after a second bar are dropped. Empty content and a bare bar both give an empty name list, not
  // a list holding one empty string.
  const std::vector<Case> cases = {
      {"notes", {"notes"}, ""},                         // no bar: the whole content is the name
      {"|", {}, ""},                                    // only the bar: no name, no size
      {"report.PDF|1.2 MB", {"report.PDF"}, "1.2 MB"},  // name and size
      {"a.zip|3 KB|extra", {"a.zip"}, "3 KB"},          // further pieces ignored
      {"", {}, ""},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const app::chat::RowTexts texts = delegate.texts(message(id++, "file", c.content), kWidth);
    EXPECT_EQ(texts.fileName, c.name);
    EXPECT_EQ(texts.fileSize, c.size);
  }
  // A long name takes two lines at most, the second cut with an ellipsis.
  const app::chat::RowTexts longName =
      delegate.texts(message(id++, "file", std::string(300, 'n') + ".pdf|9 MB"), kWidth);
  // 300 'n' characters plus ".pdf" cannot fit the card, so the name takes exactly two lines and
  // the second ends with U+2026. The size after the bar is still read in full.
  ASSERT_EQ(longName.fileName.size(), 2);
  EXPECT_TRUE(longName.fileName[1].endsWith(QChar(0x2026)));
  EXPECT_EQ(longName.fileSize, "9 MB");
}

TEST_F(ChatMessageRow, VideoLabelShowsTheSizeOrTheWordVideo) {
  // A non-empty content is shown as the label as sent. An empty one falls back to the translated
  // "chat_video".
  EXPECT_EQ(delegate.texts(message(1, "video", "12.5 MB"), kWidth).videoLabel, "12.5 MB");
  EXPECT_EQ(delegate.texts(message(2, "video", ""), kWidth).videoLabel, app::tr("chat_video"));
}

TEST_F(ChatMessageRow, AnImageBoxFollowsThePicturesProportionsWithinBounds) {
  using app::chat::imageBoxUnits;
  // Traced from these cases, the width is min(200, room) units and the height follows the
  // picture's proportions within a quarter and twice that width. 640x480 at room 200 gives 200 x
  // 480·200/640 = 150. 1080x2340 would be about 433, held at 400. 10000x1 would be 0.02, raised to
  // 50. A null, negative or zero-height size gives the 200x100 placeholder.
  const struct {
    const char* what;
    QSize picture;
    double room;
    QSizeF box;
  } cases[] = {
      {"unknown size: the placeholder", {}, 200, {200, 100}},
      {"a broken size", {-1, -1}, 200, {200, 100}},
      {"a zero height", {400, 0}, 200, {200, 100}},
      {"a portrait", {300, 400}, 200, {200, 800.0 / 3}},
      {"a landscape", {640, 480}, 200, {200, 150}},
      {"a phone screenshot, cut at twice the width", {1080, 2340}, 200, {200, 400}},
      {"a 1 x 10,000 strip", {1, 10000}, 200, {200, 400}},
      {"a 10,000 x 1 line", {10000, 1}, 200, {200, 50}},
      {"a small picture still 200 wide", {8, 6}, 200, {200, 150}},
      {"a wide column", {300, 400}, 900, {200, 800.0 / 3}},
      {"a narrow column keeps the shape", {300, 400}, 120, {120, 160}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QSizeF box = imageBoxUnits(c.picture, c.room);
    EXPECT_DOUBLE_EQ(box.width(), c.box.width());
    // 800/3 has no exact binary value, so the height is compared within 1e-9.
    EXPECT_NEAR(box.height(), c.box.height(), 1e-9);
  }
}

TEST_F(ChatMessageRow, AnImageRowTakesThePicturesShapeOnceItIsKnownAndAVideoKeepsItsBox) {
  // known maps thumbnail paths to picture sizes. asked records each query as "path|fallback", so
  // the test can see which paths the delegate looks up.
  std::map<QString, QSize> known;
  std::vector<QString> asked;
  MessageRowContext context{QStringLiteral("me"), false, {}, {}};
  // Any path missing from known yields nullopt, which the delegate lays out as the unknown-size
  // placeholder.
  context.pictureSize = [&](const QString& path, const QString& fallback) -> std::optional<QSize> {
    asked.push_back(path + u'|' + fallback);
    const auto it = known.find(path);
    return it == known.end() ? std::nullopt : std::optional<QSize>(it->second);
  };
  delegate.setContext(std::move(context));
  ChatMessageItem image = message(1, "image", "");
  image.set_mediapath("https://cdn.example/media/1/full.png?x=1");
  image.set_mediathumbnailpath("/media/1/thumb.png");
  ChatMessageItem video = message(2, "video", "3 MB");
  video.set_mediapath("/media/2/clip.mp4");
  video.set_mediathumbnailpath("/media/1/thumb.png");

  const auto px = [](QSizeF units) { return WindowsScaler::px(units); };
  EXPECT_EQ(delegate.geometry(image, kWidth).content.size(), px({200, 100}));
  // Exactly one query so far: the thumbnail path, with the media path as the fallback. The
  // fallback the delegate passes has the scheme, host and query of the full URL removed.
  EXPECT_EQ(asked, std::vector<QString>{"/media/1/thumb.png|/media/1/full.png"});
  const int placeholderRow = delegate.geometry(image, kWidth).height;
  const app::chat::RowGeometry videoBefore = delegate.geometry(video, kWidth);
  // With the thumbnail's size unknown, the video box is 200x150 units, not the image placeholder's
  // 200x100.
  EXPECT_EQ(videoBefore.content.size(), px({200, 150}));

  // Known now: the kept layout holds until the row is dropped, then only it is laid out again.
  known[QStringLiteral("/media/1/thumb.png")] = QSize(300, 400);
  // The size is known now, but the kept layout still answers with the placeholder height. A kept
  // row is not measured again just because pictureSize would now answer differently.
  EXPECT_EQ(delegate.geometry(image, kWidth).height, placeholderRow);
  // takeLayoutCount returns the number of layouts since the previous call and resets it. This call
  // only zeroes the counter.
  delegate.takeLayoutCount();
  delegate.invalidate(image.messageid());
  const app::chat::RowGeometry shaped = delegate.geometry(image, kWidth);
  delegate.geometry(video, kWidth);
  // Only the invalidated image row is laid out again. The video keeps its layout even though its
  // thumbnail path is now known too.
  EXPECT_EQ(delegate.takeLayoutCount(), 1);
  EXPECT_EQ(shaped.content.size(), px({200, 800.0 / 3}));
  // Only the content box changed. For 300x400 it is 200 x 266.67 units against the placeholder's
  // 100, and the row grows by exactly that difference in pixels.
  EXPECT_EQ(shaped.height - placeholderRow, shaped.content.height() - px({200, 100}).height());

  // A video keeps its box whatever its thumbnail's shape.
  delegate.invalidateAll();
  // After invalidateAll the video is laid out fresh with a known 300x400 thumbnail and still gets
  // the same content rectangle and height.
  EXPECT_EQ(delegate.geometry(video, kWidth).content, videoBefore.content);
  EXPECT_EQ(delegate.geometry(video, kWidth).height, videoBefore.height);

  // Drawn in its shaped box, the picture is whole: its top band shows, not cut off.
  QImage picture(300, 400, QImage::Format_RGB32);
  picture.fill(QColor(0x20, 0x40, 0xC0));
  QPainter(&picture).fillRect(0, 0, 300, 100, QColor(0xE0, 0x30, 0x30));
  // The image lookup returns the ready picture for any path, and pictureSize reports 300x400 for
  // every path, so the box takes the picture's shape.
  MessageRowContext drawing{QStringLiteral("me"), false, {}, [&](const QString&, QSize, const QString&) {
                              return app::chat::CachedImage{app::chat::CachedImage::State::image, picture};
                            }};
  drawing.pictureSize = [](const QString&, const QString&) { return std::optional<QSize>(QSize(300, 400)); };
  delegate.setContext(std::move(drawing));
  const QImage row = render(delegate, image);
  const QRect content = delegate.geometry(image, kWidth).content;
  // Sampling 4 pixels inside the top and bottom edges of the content box at its centre column: red
  // at the top and blue at the bottom show the whole picture is scaled into the box.
  EXPECT_EQ(row.pixelColor(content.center().x(), content.top() + 4), QColor(0xE0, 0x30, 0x30));
  EXPECT_EQ(row.pixelColor(content.center().x(), content.bottom() - 4), QColor(0x20, 0x40, 0xC0));
}

TEST_F(ChatMessageRow, QuoteShowsTheNicknameAndContentOnTwoLinesAtMost) {
  // When the nickname and content fit, the quote is one line joined by ": ".
  EXPECT_EQ(delegate.texts(withQuote(message(1, "text", "ok"), "Mei", "see you"), kWidth).quote,
            QStringList{"Mei: see you"});
  // A preview without content is media.
  EXPECT_EQ(delegate.texts(withQuote(message(2, "text", "ok"), "Mei", ""), kWidth).quote,
            QStringList{"Mei: " + app::tr("chat_media")});
  // 200 'w' characters and " tail" cannot fit in two lines, so the quote is two lines with an
  // ellipsis ending the second.
  const QStringList cut =
      delegate.texts(withQuote(message(3, "text", "ok"), "Mei", std::string(200, 'w') + " tail"), kWidth).quote;
  ASSERT_EQ(cut.size(), 2);
  EXPECT_TRUE(cut[1].endsWith(QChar(0x2026)));
  // Line feeds break lines; a third line is cut.
  const QStringList lines = delegate.texts(withQuote(message(4, "text", "ok"), "Mei", "one\ntwo\nthree"), kWidth).quote;
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "Mei: one");
  EXPECT_TRUE(lines[1].startsWith("two"));
  // A message without a reply has an empty quote list, not an empty line.
  EXPECT_EQ(delegate.texts(message(5, "text", "ok"), kWidth).quote, QStringList{});
}

// ---- Plain text everywhere

TEST_F(ChatMessageRow, MarkupInNamesAndContentStaysLiteral) {
  // Every text field must hold exactly these characters: nothing parsed as a tag and no entity
  // unescaped.
  const std::string markup = "<img src=x><b>x</b>&amp;";
  const QString literal = QString::fromStdString(markup);
  constexpr int kWide = 900;  // nothing wraps or is cut

  // The same text as both the content and the nickname of another participant's row.
  const app::chat::RowTexts other = delegate.texts(message(1, "text", markup, "u-1", markup), kWide);
  EXPECT_EQ(other.header, literal);
  EXPECT_EQ(other.content, literal);

  ChatMessageItem admin = message(2, "text", "hi", "u-2", markup);
  admin.set_senderisadmin(true);
  // An administrator sender's header is "Admin-" followed by the nickname, still literal.
  EXPECT_EQ(delegate.texts(admin, kWide).header, "Admin-" + literal);

  EXPECT_EQ(delegate.texts(withQuote(message(3, "text", "ok"), markup, markup), kWide).quote,
            QStringList{literal + ": " + literal});
  // The card and the video box have widths of their own.
  EXPECT_EQ(delegate.texts(message(4, "file", "<b>x</b>|<i>1 KB</i>"), kWide).fileName, QStringList{"<b>x</b>"});
  // The size after the bar is kept literal as well.
  EXPECT_EQ(delegate.texts(message(4, "file", "<b>x</b>|<i>1 KB</i>"), kWide).fileSize, "<i>1 KB</i>");
  EXPECT_EQ(delegate.texts(message(5, "video", "<b>x</b>"), kWide).videoLabel, "<b>x</b>");
  EXPECT_EQ(delegate.texts(message(6, "system", markup), kWide).content, literal);

  // The text document holds the characters themselves, no image and no bold.
  const QTextDocument* document = delegate.textDocument(message(1, "text", markup, "u-1", markup), kWide);
  ASSERT_NE(document, nullptr);
  // Every fragment of every block is walked. Rich-text parsing of the markup would leave an
  // image-format fragment, or a weight of DemiBold or more from the bold tag.
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
      EXPECT_LT(it.fragment().charFormat().fontWeight(), QFont::DemiBold);
    }
  }
}

TEST_F(ChatMessageRow, MarkupNicknameIsDrawnAsItsCharacters) {
  // Drawn as rich text, "<b>x</b>" would be one bold letter; drawn literally it
  // is as wide as its eight characters.
  const ChatMessageItem m = message(1, "text", "hi", "u-1", "<b>x</b>");
  // A nickname that rich text would shrink to one bold letter.
  const QImage image = render(delegate, m);
  const QRect header = delegate.geometry(m, kWidth).header;
  const auto [first, last] = inkSpan(image, header);
  // The width of the eight characters, measured with WindowsScaler::font(12).
  const int literalWidth = QFontMetrics(WindowsScaler::font(12)).horizontalAdvance(QStringLiteral("<b>x</b>"));
  ASSERT_GE(last, first);
  // The ink must cover at least 80% of that advance. One bold letter would cover far less.
  EXPECT_GE(last - first + 1, literalWidth * 8 / 10);
}

// ---- Regions

TEST_F(ChatMessageRow, OthersRowsSitLeftAndAnswerByRegion) {
  // Another participant's row with a quote and a pin, so every region is present: avatar, header,
  // quote, bubble and pin mark.
  ChatMessageItem m = withQuote(message(1, "text", "hello"), "Mei", "earlier");
  m.set_ispinned(true);
  const app::chat::RowGeometry g = delegate.geometry(m, kWidth);

  // Avatar, then the column to its right, items top to bottom.
  EXPECT_LT(g.avatar.left(), kWidth / 4);
  EXPECT_GT(g.bubble.left(), g.avatar.right());
  EXPECT_LT(g.header.bottom(), g.quote.top());
  EXPECT_LT(g.quote.bottom(), g.bubble.top());
  EXPECT_LT(g.bubble.bottom(), g.pinned.top());
  EXPECT_EQ(g.quote.left(), g.bubble.left());
  EXPECT_GT(g.header.left(), g.bubble.left());  // indented from the avatar side

  EXPECT_EQ(delegate.hitTest(m, kWidth, g.avatar.center()), RowHit::Avatar);
  // The avatar answers only inside its circle, so the corner of its bounding rectangle answers
  // None.
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.avatar.topLeft()), RowHit::None);  // outside the circle
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.quote.center()), RowHit::Quote);
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.bubble.center()), RowHit::Content);
  // The header and the pin mark answer Column, not Content. Only the bubble answers Content.
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.header.center()), RowHit::Column);
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.pinned.center()), RowHit::Column);
  // The gap between the avatar and the bubble, the far right beside a short bubble and the row's
  // last pixel row all answer None.
  EXPECT_EQ(delegate.hitTest(m, kWidth, {(g.avatar.right() + g.bubble.left()) / 2, g.bubble.center().y()}),
            RowHit::None);
  EXPECT_EQ(delegate.hitTest(m, kWidth, {kWidth - 2, g.bubble.center().y()}), RowHit::None);
  EXPECT_EQ(delegate.hitTest(m, kWidth, {g.bubble.center().x(), g.height - 1}), RowHit::None);
}

TEST_F(ChatMessageRow, OwnRowsAreMirroredToTheRight) {
  // The sender "me" matches the context's own id, which makes the row own.
  ChatMessageItem m = withQuote(message(1, "text", "hello", "me", "Me"), "Mei", "earlier");
  m.set_ispinned(true);
  ASSERT_TRUE(delegate.isOwn(m));
  const app::chat::RowGeometry g = delegate.geometry(m, kWidth);

  EXPECT_GT(g.avatar.left(), kWidth * 3 / 4);
  EXPECT_LT(g.bubble.right(), g.avatar.left());
  EXPECT_EQ(g.quote.right(), g.bubble.right());
  EXPECT_LT(g.header.right(), g.bubble.right());  // indented from the avatar side
  EXPECT_LT(g.pinned.right(), g.bubble.right());
  EXPECT_GT(g.bubble.left(), kWidth / 2);  // a short text does not span the column

  EXPECT_EQ(delegate.hitTest(m, kWidth, g.avatar.center()), RowHit::Avatar);
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.quote.center()), RowHit::Quote);
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.bubble.center()), RowHit::Content);
  EXPECT_EQ(delegate.hitTest(m, kWidth, g.pinned.center()), RowHit::Column);
  // Own rows leave the left edge empty, so a point there answers None.
  EXPECT_EQ(delegate.hitTest(m, kWidth, {2, g.bubble.center().y()}), RowHit::None);
}

TEST_F(ChatMessageRow, RowsWithoutPartsNeverAnswerWithThem) {
  // Every point of the row: a row without a quote has no quote region; a
  // system row answers nothing anywhere.
  const auto hits = [&](const ChatMessageItem& m) {
    std::set<RowHit> seen;
    const int height = delegate.geometry(m, kWidth).height;
    for (int y = -2; y < height + 2; y += 1) {
      for (int x = -2; x < kWidth + 2; x += 2) seen.insert(delegate.hitTest(m, kWidth, {x, y}));
    }
    return seen;
  };
  // Both sides, covering the left layout and the mirrored one.
  for (const char* sender : {"me", "u-9"}) {
    SCOPED_TRACE(sender);
    const std::set<RowHit> plain = hits(message(1, "text", "no quote here", sender));
    EXPECT_EQ(plain.count(RowHit::Quote), 0u);
    EXPECT_EQ(plain.count(RowHit::Content), 1u);
    EXPECT_EQ(plain.count(RowHit::Avatar), 1u);
    // A media row with an empty preview still has a quote region.
    const std::set<RowHit> quoted = hits(withQuote(message(2, "image", "", sender), "Mei", ""));
    EXPECT_EQ(quoted.count(RowHit::Quote), 1u);
    // The kept layouts are dropped before ids 1 and 2 come back from the other sender.
    delegate.invalidateAll();
  }
  // A system row answers None everywhere and has no avatar.
  EXPECT_EQ(hits(message(3, "system", "Alice joined the group")), std::set<RowHit>{RowHit::None});
  EXPECT_TRUE(delegate.geometry(message(3, "system", "Alice joined the group"), kWidth).avatar.isEmpty());
}

// The table covers all four combinations. Only an administrator viewer looking at a
// non-administrator sender gets an acting avatar.
TEST_F(ChatMessageRow, AvatarActsOnlyForAnAdministratorOnANonAdministrator) {
  struct Case {
    bool viewerAdmin;
    bool senderAdmin;
    bool acts;
  };
  for (const Case c :
       {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}, Case{false, true, false}}) {
    // Each case replaces the context and reuses message id 1.
    delegate.setContext(MessageRowContext{QStringLiteral("me"), c.viewerAdmin, {}, {}});
    ChatMessageItem m = message(1, "text", "x");
    m.set_senderisadmin(c.senderAdmin);
    EXPECT_EQ(delegate.avatarActs(m), c.acts) << "viewer admin " << c.viewerAdmin << ", sender admin " << c.senderAdmin;
  }
}

// ---- Heights

TEST_F(ChatMessageRow, RowsGrowWithTheirContent) {
  // The same id 1 is reused with other content and widths, so each measurement starts with no kept
  // layouts.
  const auto height = [&](const ChatMessageItem& m, int width = kWidth) {
    delegate.invalidateAll();
    return delegate.geometry(m, width).height;
  };
  const std::string longText =
      "a long message that goes on and on about the tunnel and the nodes until it needs several lines";
  const int shortRow = height(message(1, "text", "hi"));
  EXPECT_GT(height(message(1, "text", longText)), shortRow);
  EXPECT_GT(height(message(1, "text", "one\ntwo\nthree")), height(message(1, "text", "one")));
  EXPECT_GT(height(withQuote(message(1, "text", "hi"), "Mei", "earlier")), shortRow);
  ChatMessageItem pinned = message(1, "text", "hi");
  pinned.set_ispinned(true);
  EXPECT_GT(height(pinned), shortRow);
  // The same text at 200 wraps into more lines than at 400.
  EXPECT_GT(height(message(1, "text", longText), 200), height(message(1, "text", longText), 400));
  // System notices wrap too, at a width of 150.
  EXPECT_GT(height(message(1, "system", longText), 150), height(message(1, "system", "short"), 150));
  // Media boxes are taller than a line of text; a two-line file name than one.
  EXPECT_GT(height(message(1, "image", "")), shortRow);
  EXPECT_GT(height(message(1, "video", "")), shortRow);
  // GE, so equal heights also pass for the long and short file names.
  EXPECT_GE(height(message(1, "file", std::string(120, 'n') + ".pdf|1 MB")), height(message(1, "file", "a.pdf|1 MB")));
}

// ---- The kept layouts

TEST_F(ChatMessageRow, LayoutsAreKeptPerMessageAndWidth) {
  // Ids 1 and 2 are measured in separate layouts, counted from zero once the counter is reset.
  const ChatMessageItem a = message(1, "text", "first");
  const ChatMessageItem b = message(2, "text", "second");
  delegate.takeLayoutCount();
  delegate.geometry(a, kWidth);
  delegate.geometry(b, kWidth);
  EXPECT_EQ(delegate.takeLayoutCount(), 2);
  // Asking again, hit tests and drawing reuse them.
  delegate.geometry(a, kWidth);
  delegate.hitTest(b, kWidth, {10, 10});
  render(delegate, a);
  EXPECT_EQ(delegate.takeLayoutCount(), 0);

  // A new width for a kept message is a separate layout, counted once.
  delegate.geometry(a, 200);
  EXPECT_EQ(delegate.takeLayoutCount(), 1);

  // An invalidated message is laid out again, to the same result.
  ChatMessageItem changed = b;
  changed.set_content("second, edited and quite a bit longer than before, so that it wraps at this width");
  const int before = delegate.geometry(changed, kWidth).height;
  delegate.takeLayoutCount();
  delegate.invalidate(2);
  EXPECT_EQ(delegate.geometry(changed, kWidth).height, before);
  EXPECT_EQ(delegate.takeLayoutCount(), 1);

  delegate.invalidateAll();
  delegate.geometry(a, 200);
  delegate.geometry(changed, kWidth);
  EXPECT_EQ(delegate.takeLayoutCount(), 2);
  // The new context makes "u-1001", the default sender of a and b, the viewer's own id. Changing
  // the context lays the row out again: one layout, and at width 200 the avatar now sits in the
  // right half.
  delegate.setContext(MessageRowContext{QStringLiteral("u-1001"), true, {}, {}});
  EXPECT_GT(delegate.geometry(a, 200).avatar.left(), 100);  // now own: laid out again, on the right
  EXPECT_EQ(delegate.takeLayoutCount(), 1);
}

// A message that comes back under the same id with other content, pin state
// or quote is laid out from what it holds now, without being invalidated.
TEST_F(ChatMessageRow, AChangedMessageUnderTheSameIdIsLaidOutAgain) {
  // All of these messages share id 3. The delegate notices changed content, pin state or quote and
  // lays the row out again.
  const ChatMessageItem first = message(3, "text", "short");
  using app::chat::RowGeometry;
  const RowGeometry plainRow = delegate.geometry(first, kWidth);
  ASSERT_TRUE(plainRow.pinned.isEmpty());
  ASSERT_TRUE(plainRow.quote.isEmpty());

  ChatMessageItem pinned = first;
  pinned.set_ispinned(true);
  const RowGeometry pinnedRow = delegate.geometry(pinned, kWidth);
  EXPECT_FALSE(pinnedRow.pinned.isEmpty());
  EXPECT_GT(pinnedRow.height, plainRow.height);

  ChatMessageItem edited = pinned;
  edited.set_ispinned(false);
  edited.set_content("edited into a text that is long enough to wrap over more than one line of the bubble");
  const RowGeometry editedRow = delegate.geometry(edited, kWidth);
  EXPECT_TRUE(editedRow.pinned.isEmpty());
  EXPECT_GT(editedRow.height, plainRow.height);
  EXPECT_EQ(delegate.texts(edited, kWidth).content, QString::fromStdString(edited.content()));

  const ChatMessageItem quoted = withQuote(first, "Mei", "earlier");
  EXPECT_FALSE(delegate.geometry(quoted, kWidth).quote.isEmpty());
  EXPECT_EQ(delegate.texts(quoted, kWidth).quote, QStringList{"Mei: earlier"});

  // Back to the first message: its own layout again, and an unchanged one is kept.
  EXPECT_EQ(delegate.geometry(first, kWidth).height, plainRow.height);
  delegate.takeLayoutCount();
  delegate.geometry(first, kWidth);
  EXPECT_EQ(delegate.takeLayoutCount(), 0);
}

TEST_F(ChatMessageRow, ARowDrawnAfterManyOthersLooksTheSame) {
  // Only the rows drawn last keep their text documents; one drawn again
  // after hundreds of others gets its document back at the same width.
  const ChatMessageItem first = message(1, "text",
                                        "a text long enough to wrap over several lines in its bubble, "
                                        "with a second paragraph\nand a third line");
  // The reference picture is taken while the message's text document is still kept.
  const QImage before = render(delegate, first);
  std::vector<ChatMessageItem> others;
  for (int i = 2; i < 400; ++i) others.push_back(message(i, "text", "row " + std::to_string(i)));
  // 398 other rows are laid out, pushing the first row out of the kept text documents.
  for (const ChatMessageItem& m : others) delegate.geometry(m, kWidth);
  delegate.takeLayoutCount();
  // Drawing it again costs exactly one layout and gives identical pixels. A further render reuses
  // it.
  EXPECT_EQ(render(delegate, first), before);
  EXPECT_EQ(delegate.takeLayoutCount(), 1);
  EXPECT_EQ(render(delegate, first), before);
  EXPECT_EQ(delegate.takeLayoutCount(), 0);
}

TEST_F(ChatMessageRow, MessagesWithoutAnIdDoNotShareALayout) {
  // Id 0 is never shared: two contents under id 0 each report their own text.
  EXPECT_EQ(delegate.texts(message(0, "text", "first"), kWidth).content, "first");
  EXPECT_EQ(delegate.texts(message(0, "text", "second"), kWidth).content, "second");
}

TEST_F(ChatMessageRow, AListLaysEachRowOutOnce) {
  std::deque<ChatMessageItem> messages;
  // Twelve rows: every fourth is a system row (4, 8, 12) and every third is own (3, 6, 9, 12).
  for (int i = 1; i <= 12; ++i) {
    messages.push_back(
        message(i, i % 4 == 0 ? "system" : "text", "message " + std::to_string(i), i % 3 == 0 ? "me" : "u-2"));
  }
  ShownList list(messages, delegate);
  // Measuring and drawing agree on the width: one layout per row.
  EXPECT_EQ(delegate.takeLayoutCount(), 12);
  list.view.grab();
  EXPECT_EQ(delegate.takeLayoutCount(), 0);
}

TEST_F(ChatMessageRow, AMessageChangedBehindTheListsBackGetsItsNewHeightAfterItIsDrawn) {
  std::deque<ChatMessageItem> messages{message(1, "text", "short"), message(2, "text", "below")};
  ShownList list(messages, delegate);
  const int before = list.rowHeight(0);
  // No signal: the sizes the list asks for stay as they were laid out...
  messages[0].set_content(std::string(40, 'x') + "\n" + std::string(40, 'y') + "\nthree\nlines more");
  list.view.doItemsLayout();
  // Laying out without a signal keeps the size the list had already measured.
  EXPECT_EQ(list.rowHeight(0), before);
  // ...until the row is drawn, which finds its bytes changed and asks again.
  list.view.grab();
  // processEvents runs what was queued during the paint before the list lays out again. The row
  // then has its new height, and the next row starts right below it.
  QCoreApplication::processEvents();
  list.view.doItemsLayout();
  EXPECT_GT(list.rowHeight(0), before);
  EXPECT_EQ(list.view.visualRect(list.model.index(1, 0)).top(),
            list.view.visualRect(list.model.index(0, 0)).bottom() + 1);
}

// ---- Highlight

TEST_F(ChatMessageRow, HighlightTintsTheRowByItsLevel) {
  // level is captured by reference. The callback returns it only for id 5, so the test changes the
  // tint without changing the context.
  qreal level = 0;
  delegate.setContext(
      MessageRowContext{QStringLiteral("me"), false, [&](std::int64_t id) { return id == 5 ? level : 0.0; }, {}});
  const ChatMessageItem m = message(5, "text", "hi");
  const app::chat::RowGeometry g = delegate.geometry(m, kWidth);
  // Beside the short bubble, inside the row's box.
  const QPoint beside(kWidth * 3 / 4, g.bubble.center().y());
  const auto blueAt = [&](qreal l) {
    level = l;
    return qBlue(render(delegate, m).pixel(beside));
  };
  // On white the blue channel is 255, and any amber tint lowers it.
  EXPECT_EQ(blueAt(0), 255);
  const int full = blueAt(1);
  const int half = blueAt(0.5);
  EXPECT_LT(full, half);
  EXPECT_LT(half, 255);
  // Worked: amber with blue near 0 at alpha 0x30 = 48 over white leaves 255·(1 − 48/255) ≈ 207 in
  // blue.
  EXPECT_NEAR(full, 255 - 0x30, 2);  // amber over white at alpha 0x30
  // NaN draws no tint, and a level of 7 draws the same as 1.
  EXPECT_EQ(blueAt(std::nan("")), 255);
  EXPECT_EQ(blueAt(7), full);  // held at full

  // Other rows and system rows are never tinted.
  EXPECT_EQ(qBlue(render(delegate, message(6, "text", "hi")).pixel(beside)), 255);
  level = 1;
  // Id 5 is now reused for a system row, with its level still at 1.
  delegate.invalidate(5);
  const QImage system = render(delegate, message(5, "system", "notice"));
  // A column 4 pixels from the left at mid-height stays pure white on the system row, despite the
  // full level.
  EXPECT_EQ(system.pixel(4, system.height() / 2), qRgb(255, 255, 255));
}

// ---- Bad input

TEST_F(ChatMessageRow, BadInputLaysOutAndDraws) {
  // Each message targets one edge. They are drawn at widths 0, 1, 40 and kWidth.
  std::vector<ChatMessageItem> bad;
  // 20000 asterisks with an empty sender and nickname.
  bad.push_back(message(1, "text", std::string(20000, '*'), "", ""));
  bad.push_back(message(2, "text", "`" + std::string(5000, '~') + "**", "\xff\xfe", std::string(100000, 'N')));
  bad.push_back(message(3, "file", "|", "", ""));
  bad.push_back(message(4, "file", std::string(5000, '|'), "x", "y"));
  bad.push_back(message(5, "video", std::string(3000, 'v')));
  bad.push_back(message(6, "system", ""));
  // A quote with a 50000-character nickname and content made only of 50000 line feeds.
  bad.push_back(withQuote(message(7, "image", ""), std::string(50000, 'q'), std::string(50000, '\n')));
  // Creation times of -1 and int64 max. The second message reuses the object under id 9, so both
  // are pushed as distinct messages.
  ChatMessageItem times = message(8, "text", "t");
  times.set_createdat(-1);
  bad.push_back(times);
  times.set_messageid(9);
  times.set_createdat(std::numeric_limits<std::int64_t>::max());
  bad.push_back(times);
  // An empty type, content, sender and nickname, with the administrator and pin flags both set.
  ChatMessageItem admin = message(10, "", "", "", "");
  admin.set_senderisadmin(true);
  admin.set_ispinned(true);
  bad.push_back(admin);
  for (const int width : {0, 1, 40, kWidth}) {
    for (const ChatMessageItem& m : bad) {
      SCOPED_TRACE(testing::Message() << "message " << m.messageid() << " at " << width);
      const app::chat::RowGeometry g = delegate.geometry(m, width);
      EXPECT_GT(g.height, 0);
      // Whatever the input, the row is taller than 0 and shorter than 20000 pixels.
      EXPECT_LT(g.height, 20000);
      // std::max(1, width) keeps the image non-null at width 0. The paint and hit test only have
      // to complete; their results are not checked.
      QImage image(std::max(1, width), g.height, QImage::Format_ARGB32_Premultiplied);
      QPainter p(&image);
      delegate.paintRow(p, QRect(0, 0, width, g.height), m);
      delegate.hitTest(m, width, {width / 2, g.height / 2});
    }
  }
}

// ---- Text of any size, and whatever else a participant sends

// Long enough to count as huge, short enough for a test: the row shows a few
// thousand characters of any of these.
std::string repeated(const std::string& piece, int times) {
  // Reserving first means the loop appends without regrowing the buffer.
  std::string out;
  out.reserve(piece.size() * std::size_t(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(ChatMessageRow, AnyMessageIsShownAsFarAsItsRowShowsIt) {
  constexpr int kTallest = 20000;  // a few screens, never the whole of a huge text
  const QString ellipsis(QChar(0x2026));
  struct Case {
    const char* what;
    ChatMessageItem message;
    std::function<void(const app::chat::RowTexts&, const app::chat::RowGeometry&)> check;
  };
  std::vector<Case> cases;
  // Each check requires the shown content to end with one ellipsis, hold more than 500 and at most
  // 3000 characters before it, and be a prefix of the full text.
  const auto cutStartOf = [&](const std::string& content) {
    return [content, ellipsis](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
      ASSERT_TRUE(texts.content.endsWith(ellipsis)) << texts.content.right(20).toStdString();
      const QString shown = texts.content.chopped(1);
      EXPECT_GT(shown.size(), 500);
      EXPECT_LE(shown.size(), 3000);
      EXPECT_TRUE(QString::fromStdString(content).startsWith(shown));
    };
  };
  // 40000 copies of "word " make 200,000 characters.
  const std::string words = repeated("word ", 40000);
  cases.push_back({"200,000 characters of words", message(1, "text", words), cutStartOf(words)});
  const std::string oneWord(200000, 'x');
  cases.push_back({"200,000 characters in one word", message(2, "text", oneWord), cutStartOf(oneWord)});
  const std::string chinese = repeated("字", 40000);
  cases.push_back({"40,000 Chinese characters", message(3, "text", chinese), cutStartOf(chinese)});
  std::string lines;
  // 20000 numbered lines. The check keeps at most 100 line feeds and starts with the first two
  // lines.
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\n";
  cases.push_back({"20,000 lines", message(4, "text", lines),
                   [&](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
                     EXPECT_TRUE(texts.content.endsWith(ellipsis));
                     EXPECT_LE(texts.content.count(u'\n'), 100);
                     EXPECT_TRUE(texts.content.startsWith(QStringLiteral("line 0\nline 1\n")));
                   }});
  const std::string notice = repeated("notice ", 30000);
  cases.push_back({"a system notice of 210,000 characters", message(5, "system", notice), cutStartOf(notice)});
  std::string mentions;
  ChatMessageItem mentioning = message(6, "text", "");
  // The names are both in the content and in the mentions list. Only the cut of the text is
  // checked.
  for (int i = 0; i < 10000; ++i) {
    mentions += "@user" + std::to_string(i) + " ";
    mentioning.add_mentions("user" + std::to_string(i));
  }
  mentioning.set_content(mentions);
  cases.push_back({"ten thousand mentions", mentioning, cutStartOf(mentions)});

  // Each level's preview gets a preview of its own, 2000 deep. The quote shows only the first
  // level, "L0: level 0".
  ChatMessageItem nested = message(7, "text", "deep");
  ChatMessageItem* level = &nested;
  for (int i = 0; i < 2000; ++i) {
    level->set_replytomsgid(100 + i);
    level = level->mutable_replytopreview();
    level->set_sendernickname("L" + std::to_string(i));
    level->set_content("level " + std::to_string(i));
  }
  cases.push_back({"a reply preview nesting 2,000 levels", nested,
                   [](const app::chat::RowTexts& texts, const app::chat::RowGeometry& g) {
                     EXPECT_EQ(texts.quote, QStringList{"L0: level 0"});
                     EXPECT_FALSE(g.quote.isEmpty());
                   }});

  // Markup, control characters and bidirectional controls in content stay in it.
  const std::string hostile = "<b>x</b> \x01\x07\x1b[31m \u202Eabc\u202C \u2066y\u2069 \u200Bz";
  // Text and system rows must give back exactly the UTF-8 input as a QString.
  cases.push_back({"markup, control and bidi characters in content", message(8, "text", hostile),
                   [hostile](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
                     EXPECT_EQ(texts.content, QString::fromStdString(hostile));
                   }});
  cases.push_back({"the same in a notice", message(9, "system", hostile),
                   [hostile](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
                     EXPECT_EQ(texts.content, QString::fromStdString(hostile));
                   }});

  // These types are drawn as text, so the markdown asterisks are removed from the shown content
  // and the avatar is present.
  for (const char* type : {"sticker", "TEXT", "", "\x01"}) {
    cases.push_back({"an unknown type", message(10, type, "as **text**"),
                     [](const app::chat::RowTexts& texts, const app::chat::RowGeometry& g) {
                       EXPECT_EQ(texts.content, "as text");
                       EXPECT_FALSE(g.avatar.isEmpty());
                     }});
  }
  // A type 100,000 characters long is still a text row.
  cases.push_back({"a type of 100,000 characters", message(11, std::string(100000, 't'), "hi"),
                   [](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
                     EXPECT_EQ(texts.content, "hi");
                   }});

  // Times: none for 0; a date for the rest, however far off (the extremes
  // are years some hundreds of millions away).
  const std::vector<std::pair<std::int64_t, bool>> times = {
      {0, false},
      {-1, true},
      {std::numeric_limits<std::int64_t>::min(), true},
      {253402300799000, true},  // 9999-12-31
      {std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const auto& [at, shown] : times) {
    ChatMessageItem timed = message(12, "text", "t");
    timed.set_createdat(at);
    // The init-capture copies this pair's bool into the check.
    cases.push_back({"a time", timed, [shown = shown](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
                       EXPECT_EQ(!texts.time.isEmpty(), shown) << texts.time.toStdString();
                     }});
  }

  // Nonsense media sizes change nothing: the boxes have sizes of their own,
  // a file's size text is shown as sent.
  for (const char* type : {"image", "video", "file"}) {
    // Each kind is measured first with no media fields set, under id 50. Every sized copy with -1,
    // 0 or int32 max must match that bubble and height.
    const app::chat::RowGeometry plain = delegate.geometry(message(50, type, "a.pdf|1 KB"), kWidth);
    for (const std::int32_t size : {-1, 0, std::numeric_limits<std::int32_t>::max()}) {
      ChatMessageItem sized = message(13, type, "a.pdf|1 KB");
      sized.set_mediawidth(size);
      sized.set_mediaheight(size);
      sized.set_mediaduration(size);
      cases.push_back({"nonsense media sizes", sized,
                       [plain](const app::chat::RowTexts&, const app::chat::RowGeometry& g) {
                         EXPECT_EQ(g.bubble, plain.bubble);
                         EXPECT_EQ(g.height, plain.height);
                       }});
    }
  }
  // File size texts are kept as sent, even negative, huge or empty ones.
  for (const char* size : {"-1 B", "0", "2147483647 GB", ""}) {
    cases.push_back({"a file's size text", message(14, "file", std::string("a.pdf|") + size),
                     [size](const app::chat::RowTexts& texts, const app::chat::RowGeometry&) {
                       EXPECT_EQ(texts.fileSize, QString::fromUtf8(size));
                       EXPECT_EQ(texts.fileName, QStringList{"a.pdf"});
                     }});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The serialized bytes before and after show the delegate leaves the message untouched.
    const std::string before = c.message.SerializeAsString();
    // Ids repeat across cases, such as 10, 12, 13 and 14, so each case starts with no kept
    // layouts.
    delegate.invalidateAll();
    const app::chat::RowGeometry g = delegate.geometry(c.message, kWidth);
    EXPECT_GT(g.height, 0);
    EXPECT_LT(g.height, kTallest);
    c.check(delegate.texts(c.message, kWidth), g);
    // The image is at most 800 rows tall while the full row rectangle is painted. Painting below
    // the image is clipped.
    QImage image(kWidth, std::max(1, std::min(g.height, 800)), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    delegate.paintRow(p, QRect(0, 0, kWidth, g.height), c.message);
    p.end();
    delegate.hitTest(c.message, kWidth, g.bubble.center());
    // Narrow rows too.
    EXPECT_GT(delegate.geometry(c.message, 40).height, 0);
    // Nothing lost: the message is what it was.
    EXPECT_EQ(c.message.SerializeAsString(), before);
  }
}

TEST_F(ChatMessageRow, ARowLooksOnlyAtWhatItShows) {
  // A change far beyond the shown stretch of a text changes nothing drawn:
  // the row is not laid out again. A change inside it is.
  std::deque<ChatMessageItem> messages{message(1, "text", std::string(200000, 'a'))};
  const ChatMessageItem& m = messages[0];
  delegate.geometry(m, kWidth);
  delegate.takeLayoutCount();
  // Position 150000 lies beyond the shown stretch, which holds at most a few thousand characters.
  // The render lays nothing out again.
  messages[0].mutable_content()->at(150000) = 'b';
  render(delegate, m);
  EXPECT_EQ(delegate.takeLayoutCount(), 0);
  // Position 10 lies inside the shown stretch, so the next render lays the row out once and shows
  // the 'b'.
  messages[0].mutable_content()->at(10) = 'b';
  render(delegate, m);
  EXPECT_EQ(delegate.takeLayoutCount(), 1);
  EXPECT_TRUE(delegate.texts(m, kWidth).content.startsWith(QStringLiteral("aaaaaaaaaab")));
}

TEST_F(ChatMessageRow, MessagesSharingAnIdSettleInAList) {
  // Two different messages under one id, both in view: each keeps its own
  // height, and once drawn nothing is laid out or resized again.
  std::deque<ChatMessageItem> messages{message(1, "text", "short"),
                                       message(1, "text", "much longer\nover\nseveral\nlines\nof text")};
  ShownList list(messages, delegate);
  // Three rounds of events, layout and painting let any relayouts queued by painting settle.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    list.view.doItemsLayout();
    list.view.grab();
  }
  EXPECT_GT(list.rowHeight(1), list.rowHeight(0));
  delegate.takeLayoutCount();
  list.view.grab();
  QCoreApplication::processEvents();
  list.view.doItemsLayout();
  list.view.grab();
  // Once settled, neither message is laid out again, and each list row matches its own message's
  // geometry.
  EXPECT_EQ(delegate.takeLayoutCount(), 0);
  EXPECT_EQ(list.rowHeight(0), delegate.geometry(messages[0], kWidth).height);
  EXPECT_EQ(list.rowHeight(1), delegate.geometry(messages[1], kWidth).height);
}

// ---- Selection

// The row point of character `position` of a text row's first paragraph.
QPoint pointOfCharacter(const MessageRowDelegate& rows, const ChatMessageItem& m, int position) {
  // Takes the document's first block at kWidth and the line holding the position. x comes from
  // cursorToX, rounded, and y is the middle of that line. Both are offset by the content
  // rectangle's top-left into row coordinates.
  const QTextDocument* document = rows.textDocument(m, kWidth);
  const QTextLine line = document->firstBlock().layout()->lineForTextPosition(position);
  const QRect content = rows.geometry(m, kWidth).content;
  return content.topLeft() + QPoint(int(std::lround(line.cursorToX(position))), int(line.y() + line.height() / 2));
}

TEST_F(ChatMessageRow, ADragSelectsTheCharactersItCovers) {
  // The shown text is "hello bold world" without the asterisks, so "bold" spans shown positions 6
  // to 10.
  const ChatMessageItem m = message(1, "text", "hello **bold** world\nsecond line");
  const app::chat::RowGeometry g = delegate.geometry(m, kWidth);
  struct Case {
    int from;
    std::optional<int> to;  // a character of the first line, or none: below the text
    QString selected;
  };
  // A missing end means a point below the whole row, which selects to the end, across the
  // paragraph break. {0, 0} selects nothing, so hasSelection is false.
  const std::vector<Case> cases = {
      {0, 5, "hello"},
      {5, 0, "hello"},  // backwards
      {6, 10, "bold"},  // what is shown: the markers are not
      {11, std::nullopt, "world\nsecond line"},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected.toStdString());
    // beginSelection returns true only when the press lands on selectable text.
    ASSERT_TRUE(delegate.beginSelection(m, kWidth, pointOfCharacter(delegate, m, c.from)));
    EXPECT_FALSE(delegate.hasSelection());  // a press alone selects nothing
    delegate.extendSelection(m, kWidth, c.to ? pointOfCharacter(delegate, m, *c.to) : QPoint(kWidth, g.height + 50));
    EXPECT_EQ(delegate.hasSelection(), !c.selected.isEmpty());
    EXPECT_EQ(delegate.selectedText(), c.selected);
  }
  // From above the text to below it: everything.
  ASSERT_TRUE(delegate.beginSelection(m, kWidth, g.bubble.topLeft()));
  // The anchor stays at the press: the selection follows the latest point, first above the text
  // and then below it.
  delegate.extendSelection(m, kWidth, {0, -100});
  delegate.extendSelection(m, kWidth, {kWidth, g.height + 100});
  EXPECT_EQ(delegate.selectedText(), "hello bold world\nsecond line");
  // Another row's message does not move it.
  delegate.extendSelection(message(2, "text", "other"), kWidth, {0, 0});
  EXPECT_EQ(delegate.selectedText(), "hello bold world\nsecond line");
  // A changed row drops it.
  delegate.invalidate(1);
  EXPECT_FALSE(delegate.hasSelection());
  EXPECT_EQ(delegate.selectedText(), "");
}

TEST_F(ChatMessageRow, NoticesAreSelectableAndOtherPartsAreNot) {
  const ChatMessageItem notice = message(1, "system", "Alice joined the group");
  const app::chat::RowGeometry ng = delegate.geometry(notice, kWidth);
  // A press at either the left edge or the centre is accepted. The drag runs below the row, so the
  // selection is a suffix of the notice.
  ASSERT_TRUE(delegate.beginSelection(notice, kWidth, {0, ng.height / 2}) ||
              delegate.beginSelection(notice, kWidth, {kWidth / 2, ng.height / 2}));
  delegate.extendSelection(notice, kWidth, {kWidth, ng.height + 10});
  EXPECT_FALSE(delegate.selectedText().isEmpty());
  EXPECT_TRUE(QStringLiteral("Alice joined the group").endsWith(delegate.selectedText()));

  const ChatMessageItem text = withQuote(message(2, "text", "hi"), "Mei", "earlier");
  const app::chat::RowGeometry g = delegate.geometry(text, kWidth);
  // None of these points is over text. A refused press also clears the notice's earlier selection.
  for (const QPoint at : {g.avatar.center(), g.quote.center(), g.header.center(), QPoint(kWidth - 2, 2)}) {
    EXPECT_FALSE(delegate.isOverText(text, kWidth, at));
    EXPECT_FALSE(delegate.beginSelection(text, kWidth, at));
    EXPECT_FALSE(delegate.selection().isActive());  // and the one before is gone
  }
  // A press on the centre of a media bubble starts no selection.
  for (const char* type : {"image", "video", "file"}) {
    const ChatMessageItem media = message(3, type, "a.pdf|1 KB");
    EXPECT_FALSE(delegate.beginSelection(media, kWidth, delegate.geometry(media, kWidth).bubble.center())) << type;
  }
}

TEST_F(ChatMessageRow, TheSelectionIsDrawnInTheSelectionColour) {
  const ChatMessageItem m = message(1, "text", "select some of this text");
  const QRect content = delegate.geometry(m, kWidth).content;
  // Pixels are counted only where they exactly equal the palette's Highlight colour.
  const QRgb highlight = QGuiApplication::palette().color(QPalette::Highlight).rgb();
  const auto highlighted = [&](const QImage& image) {
    int n = 0;
    for (int y = content.top(); y <= content.bottom(); ++y) {
      for (int x = content.left(); x <= content.right(); ++x) n += image.pixel(x, y) == highlight;
    }
    return n;
  };
  EXPECT_EQ(highlighted(render(delegate, m)), 0);
  // The drag covers shown characters 0 to 6, "select".
  ASSERT_TRUE(delegate.beginSelection(m, kWidth, pointOfCharacter(delegate, m, 0)));
  delegate.extendSelection(m, kWidth, pointOfCharacter(delegate, m, 6));
  const int selected = highlighted(render(delegate, m));
  EXPECT_GT(selected, 0);
  // Other rows are drawn without it.
  EXPECT_EQ(highlighted(render(delegate, message(2, "text", "select some of this text"))), 0);
  delegate.clearSelection();
  EXPECT_EQ(highlighted(render(delegate, m)), 0);
}

// ---- Pictures


TEST_F(ChatMessageRow, Pictures) {
  // Each message's time is set relative to the fake clock's now, in minutes before it.
  testing_support::FakeClock clock;
  const qint64 now = clock.nowMs();
  // Both languages are drawn. en_US comes last, so it is the language left loaded.
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    std::deque<ChatMessageItem> messages;
    const auto add = [&](ChatMessageItem m, qint64 minutesAgo) {
      // createdat is in milliseconds, so each minute counts 60,000.
      m.set_createdat(now - minutesAgo * 60'000);
      messages.push_back(std::move(m));
    };
    // What users of each language would write.
    const bool zh = std::string_view(locale) == "zh_CN";
    const auto say = [zh](const char* en, const char* chinese) { return std::string(zh ? chinese : en); };
    add(message(1, "system",
                say("Welcome to the TolvoVPN user group. Be kind, and never share your password.",
                    "欢迎加入 TolvoVPN 用户群。请友善交流，切勿透露您的密码。")),
        300);
    const std::string styles = say("**Bold**, *italic*, `inline code` and ~~struck~~ text.",
                                   "**粗体**、*斜体*、`inline code` 和 ~~删除线~~ 文字。");
    ChatMessageItem markdown = message(
        2, "text", styles + say("\n- restart the client\n* then pick another node", "\n- 重启客户端\n* 然后换一个节点"),
        "agent07", "Ava");
    markdown.set_senderisadmin(true);
    add(markdown, 200);
    // A nickname with markup, drawn in the picture as its characters.
    const std::string kenji = "<b>Kenji</b>";
    add(withQuote(message(3, "text",
                          say("Thanks, that fixed it. The Tokyo node is fast again.",
                              "谢谢，问题解决了。东京节点又变快了，看视频也不卡了。"),
                          "u-3488", kenji),
                  "Ava", styles),
        120);
    ChatMessageItem own = message(4, "text", say("Is there a node in Osaka too?", "大阪也有节点吗？"), "me", "Me");
    own.set_ispinned(true);
    add(own, 90);
    add(withQuote(message(5, "text", say("Sure, here is the screenshot.", "好的，这是截图。"), "me", "Me"), kenji, ""),
        60);
    add(message(6, "image", "", "u-3488", kenji), 30);
    add(message(7, "video", "12.5 MB", "u-3488", kenji), 20);
    add(message(8, "file", say("Connection report.pdf|1.2 MB", "连接报告.pdf|1.2 MB"), "me", "Me"), 5);

    QStandardItemModel model;
    for (const ChatMessageItem& m : messages) {
      auto* item = new QStandardItem;
      item->setData(QVariant::fromValue<const ChatMessageItem*>(&m), app::chat::kMessageRole);
      model.appendRow(item);
    }
    MessageRowDelegate rows;
    // The viewer is an administrator, and the pinned own message 4 is fully highlighted.
    rows.setContext(MessageRowContext{QStringLiteral("me"), true, [](std::int64_t id) { return id == 4 ? 1.0 : 0.0; }, {}});
    QListView view;
    view.setItemDelegate(&rows);
    view.setModel(&model);
    view.setFrameShape(QFrame::NoFrame);
    view.setSelectionMode(QAbstractItemView::NoSelection);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Base, app::theme::kControlBackground);
    view.setPalette(palette);
    int height = 0;
    // The view is the sum of the row heights, so every row shows without scrolling.
    for (const ChatMessageItem& m : messages) height += rows.geometry(m, kWidth).height;
    view.resize(kWidth, height);
    view.show();
    view.doItemsLayout();
    // An empty path means no screenshot was saved.
    const QString path = app::saveScreenshot(&view, QStringLiteral("chat-rows"));
    EXPECT_FALSE(path.isEmpty());
    EXPECT_EQ(QImage(path).width(), kWidth);
  }
}

// Rows in a list as the room shows them, grabbed at the window's normal and
// smallest heights, scrolled to the newest end.
void grabRows(const std::deque<ChatMessageItem>& messages, MessageRowDelegate& rows, const QString& name) {
  QStandardItemModel model;
  for (const ChatMessageItem& m : messages) {
    auto* item = new QStandardItem;
    item->setData(QVariant::fromValue<const ChatMessageItem*>(&m), app::chat::kMessageRole);
    model.appendRow(item);
  }
  QListView view;
  view.setItemDelegate(&rows);
  view.setModel(&model);
  view.setFrameShape(QFrame::NoFrame);
  view.setSelectionMode(QAbstractItemView::NoSelection);
  view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette palette = view.palette();
  palette.setColor(QPalette::Base, app::theme::kControlBackground);
  view.setPalette(palette);
  // The normal height of 585 and the smallest of 200. The smaller one gets the "-minimum" suffix
  // in its name.
  for (const auto& [height, suffix] : {std::pair{585, ""}, std::pair{200, "-minimum"}}) {
    view.resize(kWidth, height);
    view.show();
    view.doItemsLayout();
    // Scrolling to the maximum shows the newest rows at the bottom, and per-pixel scrolling lets
    // the top row be cut partway.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    const QString path = app::saveScreenshot(&view, name + QString::fromLatin1(suffix));
    EXPECT_FALSE(path.isEmpty());
    EXPECT_EQ(QImage(path).height(), height);
  }
  // rows belongs to the caller, so it is unset from the view before the view goes.
  view.setItemDelegate(nullptr);
}

TEST_F(ChatMessageRow, PicturesOfACutRowAndASelection) {
  testing_support::FakeClock clock;
  const qint64 now = clock.nowMs();
  for (const char* locale : {"zh_CN", "en_US"}) {
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    const bool zh = std::string_view(locale) == "zh_CN";
    MessageRowDelegate rows;
    rows.setContext(MessageRowContext{QStringLiteral("me"), false, {}, {}});

    std::deque<ChatMessageItem> messages;
    messages.push_back(message(1, "text", zh ? "请把完整的日志贴出来。" : "Please paste the whole log.", "agent07", "Ava"));
    messages.back().set_senderisadmin(true);
    std::string log;
    // Lines are added until the log holds at least 200,000 bytes, so the row shows only its start.
    for (int i = 0; log.size() < 200000; ++i) {
      log += (zh ? "第 " : "line ") + std::to_string(i) + (zh ? " 行：连接节点 tokyo-3 超时，正在重试。\n"
                                                              : ": connecting to node tokyo-3 timed out, retrying.\n");
    }
    messages.push_back(message(2, "text", log, "u-3488", "Kenji"));
    messages.push_back(message(3, "text", zh ? "收到，我看一下。" : "Got it, looking now.", "agent07", "Ava"));
    messages.back().set_senderisadmin(true);
    // Message i is 30 − i minutes old, so the times rise down the list.
    for (std::size_t i = 0; i < messages.size(); ++i) messages[i].set_createdat(now - qint64(30 - i) * 60'000);
    grabRows(messages, rows, QStringLiteral("chat-long-message"));

    std::deque<ChatMessageItem> selected;
    selected.push_back(message(4, "system", zh ? "客服 Ava 已加入会话" : "Support agent Ava joined the chat"));
    selected.push_back(message(5, "text",
                               zh ? "您的设备 ID 是 `TV-7F3A-22C9`，节点请选 **tokyo-3**。"
                                  : "Your device ID is `TV-7F3A-22C9`; pick the node **tokyo-3**.",
                               "agent07", "Ava"));
    selected.back().set_senderisadmin(true);
    selected.back().set_createdat(now - 60'000);
    // The device id, as a user would drag over it.
    const QString shown = rows.texts(selected.back(), kWidth).content;
    const int from = int(shown.indexOf(QStringLiteral("TV-")));
    const int to = from + int(QStringLiteral("TV-7F3A-22C9").size());
    ASSERT_TRUE(rows.beginSelection(selected.back(), kWidth, pointOfCharacter(rows, selected.back(), from)));
    rows.extendSelection(selected.back(), kWidth, pointOfCharacter(rows, selected.back(), to));
    EXPECT_EQ(rows.selectedText(), "TV-7F3A-22C9");
    // The selection stays on the delegate, so the picture shows it drawn.
    grabRows(selected, rows, QStringLiteral("chat-selection"));
  }
}

}  // namespace
