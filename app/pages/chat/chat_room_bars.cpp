/*
 * Builds the two bars that frame a chat room's message list. The pinned bar is a scroll area whose
 * inner column holds one tappable tile per pinned message. setMessages rebuilds the tiles only
 * when their ids or texts change. fit sizes the bar to the last page size it was given, and
 * setMessages reuses that size. The reply bar shows the target's sender and a one-line preview,
 * and hides when there is no target.
 */
#include "app/pages/chat/chat_room_bars.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/src/localization.h"
#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/tap_area.h"
#include "app/ui/text_elide.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat::internal {

using S = WindowsScaler;

namespace {

// Below this page height the pinned bar draws one line per message.
constexpr double kCompactPageHeight = 400;
// The upper bound on the pinned bar's height, in units scaled by S::px. A quarter of the page
// applies instead when that is smaller.
constexpr double kMaxBarHeight = 150;

// HexArgb keeps a theme colour's alpha in the style sheet; plain name() would drop it.
QString styleColour(const QColor& c) { return c.name(QColor::HexArgb); }

// The reply bar's second line: the content when there is one, else "[" type "]".
QString replyPreview(const ChatMessageItem& message) {
  // Both branches pass through barText, so a long type is bounded too. For example, empty content
  // with type "image" gives "[image]".
  if (!message.content().empty()) return barText(fromWire(message.content()));
  return u'[' + barText(fromWire(message.messagetype())) + u']';
}

// The bars' small texts, in plain text.
ElidedLabel* smallLine(const QString& objectName, double size, QFont::Weight weight, const QColor& colour,
                       QWidget* parent) {
  auto* label = new ElidedLabel(parent);
  label->setObjectName(objectName);
  label->setFont(S::font(size, weight));
  label->setColour(colour);
  return label;
}

// Plain text on at most two lines (one when asked), the last cut with an ellipsis.
class TwoLineText : public QWidget {
 public:
  // Ignored horizontally so a long text never widens its row. Height-for-width lets the layout ask
  // how tall the lines are at the width it assigns.
  explicit TwoLineText(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setText(const QString& text) {
    text_ = text;  // a line feed ends a line, as the text's author meant
    updateGeometry();
    update();
  }
  const QString& text() const { return text_; }
  void setColour(const QColor& colour) { colour_ = colour; }
  void setSingleLine(bool single) {
    if (single_ == single) return;
    single_ = single;
    updateGeometry();
    update();
  }

  bool hasHeightForWidth() const override { return true; }
  // The height is the line count times the line spacing. With a spacing of 18 px, a text that
  // needs two lines at this width asks for 36.
  int heightForWidth(int width) const override {
    return static_cast<int>(lines(width).size()) * fontMetrics().lineSpacing();
  }
  QSize sizeHint() const override { return {S::px(200), heightForWidth(width() > 0 ? width() : S::px(200))}; }
  // At least one line tall, so a squeezed row still shows its first line.
  QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(colour_);
    p.setFont(font());
    const int step = fontMetrics().lineSpacing();
    int y = 0;
    for (const QString& line : lines(width())) {
      // TextSingleLine keeps each entry on its own row of height `step`, so no entry wraps into
      // the next one.
      p.drawText(QRect(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
      y += step;
    }
  }

 private:
  QStringList lines(int width) const {
    // Without a width there is nothing to cut against, so the whole text is one entry. An empty
    // result becomes one empty line, so the widget still reserves a line.
    if (width <= 0) return {text_};
    QStringList out = elideToLines(text_, font(), width, single_ ? 1 : 2);
    if (out.isEmpty()) out << QString();
    return out;
  }

  QString text_;
  QColor colour_ = theme::kText;
  bool single_ = false;
};

}  // namespace

// With the limit of 1000, a 1500-unit text keeps its first 1000 units followed by "…". If the
// 1000th unit is a high surrogate, the cut moves back one, leaving 999 units and the pair whole.
QString barText(const QString& text) {
  if (text.size() <= kBarTextLimit) return text;
  qsizetype n = kBarTextLimit;
  if (text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n) + QChar(0x2026);
}

// ---- The pinned bar

PinnedBar::PinnedBar(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("chatPinnedBar"));
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet(QStringLiteral("#chatPinnedBar{background:%1;border-bottom:1px solid %2;}")
                    .arg(styleColour(theme::kPinnedBarBackground), styleColour(theme::kBorderGrey)));
  rows_ = new QWidget(this);
  rows_->setObjectName(QStringLiteral("chatPinnedRows"));
  rows_->setAutoFillBackground(true);
  QPalette pal = rows_->palette();
  pal.setColor(QPalette::Window, theme::kPinnedBarBackground);
  rows_->setPalette(pal);
  auto* rows = new QVBoxLayout(rows_);
  rows->setContentsMargins(0, S::px(4), 0, S::px(4));
  rows->setSpacing(0);
  setWidget(rows_);
  // The bar's size hint follows its rows. The bar starts hidden, and only setMessages shows it.
  setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  hide();
}

int PinnedBar::rowCount() const { return rows_->layout()->count(); }

void PinnedBar::setMessages(const std::vector<const ChatMessageItem*>& pinned) {
  std::vector<std::pair<QString, QString>> texts;
  QString signature;
  for (const ChatMessageItem* m : pinned) {
    texts.emplace_back(barText(displayName(fromWire(m->sendernickname()), fromWire(m->senderid()))), barText(messagePreview(*m)));
    // The signature joins each id and its two texts with one separator between fields and another
    // between messages. A change in order, in any text or in any id changes the signature.
    signature += QString::number(m->messageid()) + u'\x1f' + texts.back().first + u'\x1f' + texts.back().second +
                 u'\x1e';
  }
  // Skips the rebuild only when the texts match and visibility already agrees with whether the
  // list is empty. A bar hidden elsewhere is rebuilt and shown again.
  if (signature == signature_ && isVisible() == !pinned.empty()) return;
  signature_ = signature;
  auto* rows = static_cast<QVBoxLayout*>(rows_->layout());
  // takeAt(0) runs until it returns null, which empties the layout. Deleting each widget removes
  // the old tile together with its labels and its tap connection.
  while (QLayoutItem* item = rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    const std::int64_t id = pinned[i]->messageid();
    auto* tile = new TapArea(rows_);
    tile->setObjectName(QStringLiteral("chatPinnedRow-") + QString::number(id));
    tile->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(S::px(12), S::px(6), S::px(12), S::px(6));
    row->setSpacing(S::px(8));
    auto* icon = new QLabel(tile);
    icon->setObjectName(QStringLiteral("chatPinnedIcon"));
    icon->setPixmap(iconPixmap(QStringLiteral("pin-angle-fill"), theme::kPinnedIcon, S::px(16), devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(S::px(2));
    auto* name = smallLine(QStringLiteral("chatPinnedName"), 13, QFont::DemiBold, theme::kText, tile);
    name->setText(texts[i].first);
    lines->addWidget(name);
    auto* content = new TwoLineText(tile);
    content->setObjectName(QStringLiteral("chatPinnedContent"));
    content->setFont(S::font(13));
    content->setColour(theme::kSecondaryText);
    content->setText(texts[i].second);
    lines->addWidget(content);
    row->addLayout(lines, 1);
    // The lambda captures a QPointer and the id by value. A tap therefore reads tapped_ as it is
    // at tap time, and does nothing once the bar is gone.
    QPointer<PinnedBar> self(this);
    connect(tile, &TapArea::tapped, this, [self, id] {
      if (self && self->tapped_) self->tapped_(id);
    });
    rows->addWidget(tile);
    // Shown now, not at the layout's next turn: the bar measures its rows
    // below, and a hidden row measures as nothing.
    tile->show();
  }
  setVisible(!pinned.empty());
  // Refits to the last page size given, because the new rows change the content height.
  fit(page_);
}

void PinnedBar::fit(QSize page) {
  page_ = page;
  QLayout* rows = rows_->layout();
  // The height is left unchanged while there are no rows or before any page size has been given.
  if (rows->count() == 0 || page.isEmpty()) return;
  // A short window keeps the list in sight: one line per pinned message.
  const bool compact = page.height() < S::px(kCompactPageHeight);
  // By name: the text has no meta-object of its own for a typed search.
  for (QWidget* content : rows_->findChildren<QWidget*>(QStringLiteral("chatPinnedContent"))) {
    static_cast<TwoLineText*>(content)->setSingleLine(compact);
  }
  rows->invalidate();
  const int width = std::max(1, page.width());
  const auto heightOf = [width](QLayoutItem* item) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
  };
  const QMargins margins = rows->contentsMargins();
  const int content = rows->totalHeightForWidth(width);
  const int firstRow = heightOf(rows->itemAt(0)) + margins.top() + margins.bottom();
  // The limit is the smaller of 150 scaled units and a quarter of the page, but never less than
  // one row. On a 480-high page at 1:1 scale the limit is min(150, 120) = 120. A first row of 70
  // keeps 120; a first row of 130 raises the limit to 130.
  const int limit = std::max(firstRow, std::min(S::px(kMaxBarHeight), page.height() / 4));
  setFixedHeight(std::min(content, limit) + 1);  // and its bottom border
}

// ---- The reply bar

ReplyBar::ReplyBar(std::function<void()> close, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("chatReplyBar"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#chatReplyBar{background:%1;border-top:1px solid %2;}")
                    .arg(styleColour(theme::kControlBackground), styleColour(theme::kBorderGrey)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(S::px(12), S::px(6), S::px(4), S::px(6));
  row->setSpacing(S::px(8));
  auto* stripe = new QFrame(this);
  stripe->setObjectName(QStringLiteral("chatReplyStripe"));
  stripe->setFixedWidth(S::px(3));
  stripe->setAttribute(Qt::WA_StyledBackground);
  stripe->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(styleColour(theme::kAccent)));
  row->addWidget(stripe);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(S::px(2));
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("chatReplyTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(S::font(13, QFont::DemiBold));
  title_->setStyleSheet(
      QStringLiteral("color:%1;background:transparent;border:none;").arg(styleColour(theme::kAccent)));
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lines->addWidget(title_);
  preview_ = smallLine(QStringLiteral("chatReplyPreview"), 13, QFont::Normal, theme::kSecondaryText, this);
  lines->addWidget(preview_);
  row->addLayout(lines, 1);
  auto* closeButton = new IconButton(QStringLiteral("x-lg"), theme::kSecondaryText, 16, {}, this);
  closeButton->setObjectName(QStringLiteral("chatReplyBarClose"));
  closeButton->setBoxUnits(36);
  // The close callback is moved into the lambda and runs only when it is non-empty. The click does
  // not hide the bar; setTarget does.
  connect(closeButton, &QAbstractButton::clicked, this, [close = std::move(close)] {
    if (close) close();
  });
  row->addWidget(closeButton, 0, Qt::AlignVCenter);
  hide();
}

void ReplyBar::setTarget(const std::optional<ChatMessageItem>& target) {
  // Visibility follows the target. With no target, the old texts stay in the hidden labels until
  // the next target replaces them.
  setVisible(target.has_value());
  if (!target) return;
  // The sender's name is bounded by barText before it goes into the localized "reply to" line.
  const QVariantMap name{{QStringLiteral("name"), barText(displayName(fromWire(target->sendernickname()), fromWire(target->senderid())))}};
  title_->setText(Localization::tr(QStringLiteral("chat_replyTo"), name));
  preview_->setText(replyPreview(*target));
}

}  // namespace app::chat::internal
