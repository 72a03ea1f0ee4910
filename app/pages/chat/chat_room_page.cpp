#include "app/pages/chat/chat_room_page.h"

#include <QEasingCurve>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QFrame>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QDateTime>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyleHints>
#include <QTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_file_picker.h"
#include "app/pages/chat/chat_media_viewers.h"
#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_navigation.h"
#include "app/pages/chat/chat_user_detail.h"
#include "app/src/localization.h"
#include "app/services/share_sheet.h"
#include "app/ui/action_sheet.h"
#include "app/ui/app_dialog.h"
#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/spinner.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/tap_area.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;
using namespace std::chrono_literals;

namespace {

// The share sheet with the copy's own name; a dismissed sheet is no failure.
QCoro::Task<void> shareThroughSheet(QString file) {
  const QString name = QFileInfo(file).fileName();
  const QString mime = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchExtension).name();
  auto share = ShareSheet::shareFile(file, name, mime);
  const ShareResult result = co_await std::move(share);
  if (!result.saved && !result.error.isEmpty()) throw std::runtime_error(result.error.toStdString());
}


// Sizes in units.
constexpr double kAppBarHeight = 56;
constexpr double kInputMaxHeight = 120;
constexpr double kInputFont = 15;
// Rows this far (units) outside the viewport count as built, as a list keeps
// a margin of rows ready beside what it shows.
constexpr double kCacheExtent = 250;
// Below this page height the pinned bar draws one line per message.
constexpr double kCompactPageHeight = 400;
constexpr auto kFadeSpan = 500ms;
constexpr auto kFrame = 16ms;

QString styleColour(const QColor& c) { return c.name(QColor::HexArgb); }

// The reply bar's second line: the content when there is one, else "[" type "]".
QString replyPreview(const ChatMessageItem& message) {
  if (!message.content().empty()) return fromWire(message.content());
  return u'[' + fromWire(message.messagetype()) + u']';
}

// The pinned bar's and the reply bar's small texts, in plain text.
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
  explicit TwoLineText(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setText(const QString& text) {
    text_ = text;
    // A line feed of the text ends a line, as the text's author meant.
    for (QChar& c : text_) {
      if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
    }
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
  int heightForWidth(int width) const override {
    return static_cast<int>(lines(width).size()) * fontMetrics().lineSpacing();
  }
  QSize sizeHint() const override { return {S::px(200), heightForWidth(width() > 0 ? width() : S::px(200))}; }
  QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(colour_);
    p.setFont(font());
    const int step = fontMetrics().lineSpacing();
    int y = 0;
    for (const QString& line : lines(width())) {
      p.drawText(QRect(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
      y += step;
    }
  }

 private:
  QStringList lines(int width) const {
    QStringList out;
    if (width <= 0) return {text_};
    QTextLayout layout(text_, font());
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
      layout.endLayout();
      return {QString()};
    }
    first.setLineWidth(width);
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    if (single_) {
      QString all = text_;
      all.replace(QChar::LineSeparator, u' ');
      return {fontMetrics().elidedText(all, Qt::ElideRight, width)};
    }
    out << text_.mid(first.textStart(), first.textLength());
    if (rest < text_.size()) {
      QString tail = text_.mid(rest);
      tail.replace(QChar::LineSeparator, u' ');
      out << fontMetrics().elidedText(tail, Qt::ElideRight, width);
    }
    for (QString& line : out) line.remove(QChar::LineSeparator);
    return out;
  }

  QString text_;
  QColor colour_ = theme::kText;
  bool single_ = false;
};

// The message list; tells the page after each frame it has drawn.
class RoomListView : public QListView {
 public:
  explicit RoomListView(QWidget* parent) : QListView(parent) {}
  std::function<void()> painted;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QListView::paintEvent(event);
    if (painted) painted();
  }
};

// The app bar's buttons: a 22-unit icon in a 40-unit box.
IconButton* barButton(const QString& objectName, const QString& icon, const QColor& colour, QWidget* parent) {
  auto* b = new IconButton(icon, colour, 22, {}, parent);
  b->setObjectName(objectName);
  b->setBoxUnits(40);
  return b;
}

}  // namespace

struct ChatRoomPage::Fade {
  std::int64_t messageId = 0;
  bool in = true;
  kit::Clock::SteadyTimePoint start;
  qreal from = 0;
};

class ChatRoomPage::ScrollAnimation {
 public:
  int from = 0;
  int to = 0;
  kit::Clock::SteadyTimePoint start;
  std::chrono::milliseconds span{0};
  std::function<void()> done;
  std::unique_ptr<kit::Timer> timer;
};

ChatRoomPage::ChatRoomPage(std::int64_t roomId, const QString& title, const QString& roomType,
                           const ChatRegisterResponse& registration, std::function<void()> closed, QWidget* parent)
    : QWidget(parent),
      state_(std::make_unique<ChatRoomState>(roomId, title, roomType, registration)),
      closed_(std::move(closed)) {
  auto* column = setUpPageColumn(this, QStringLiteral("chatRoomPage"));
  buildAppBar(column);
  buildPinnedBar(column);
  buildMessages(column);
  buildReplyBar(column);
  buildInputRow(column);
  installHooks();

  connect(state_.get(), &ChatRoomState::reset, this, [this] {
    delegate_->invalidateAll();
    drawEmpty();
    drawPinnedBar();
  });
  connect(state_.get(), &ChatRoomState::newestInserted, this, [this] {
    drawEmpty();
    drawPinnedBar();
  });
  connect(state_.get(), &ChatRoomState::olderAppended, this, [this] { drawPinnedBar(); });
  connect(model_, &ChatMessageModel::messageChanged, this, [this](std::int64_t id) {
    delegate_->invalidate(id);
    drawPinnedBar();
  });
  connect(state_.get(), &ChatRoomState::replyChanged, this, [this] { drawReplyBar(); });
  connect(state_.get(), &ChatRoomState::sendingChanged, this, [this] { drawSending(); });
  connect(state_.get(), &ChatRoomState::highlightChanged, this,
          [this](std::optional<std::int64_t> previous) { onHighlightChanged(previous); });
  connect(state_.get(), &ChatRoomState::inputTextChanged, this, [this](const QString& text) {
    syncingInput_ = true;
    input_->setPlainText(text);
    input_->moveCursor(QTextCursor::End);
    syncingInput_ = false;
    growInput();
  });

  drawEmpty();
  drawPinnedBar();
  drawReplyBar();
  drawSending();
  state_->open();

  shownDay_ = QDateTime::fromMSecsSinceEpoch(kit::clock().nowMs()).date();
  dayTimer_ = kit::clock().periodic(std::chrono::minutes(1), [this] {
    const QDate today = QDateTime::fromMSecsSinceEpoch(kit::clock().nowMs()).date();
    if (today == shownDay_) return;
    shownDay_ = today;
    delegate_->invalidateAll();
    list_->viewport()->update();
  });
}

ChatRoomPage::~ChatRoomPage() {
  pressTimer_.reset();
  dayTimer_.reset();
  fadeTimer_.reset();
  scroll_.reset();
  finish();
  list_->setModel(nullptr);
  disconnect(state_.get(), nullptr, this, nullptr);
}

void ChatRoomPage::close() {
  PageStack* stack = PageStack::of(this);
  if (stack && stack->indexOf(this) >= 0) {
    stack->popPage(this);
  } else {
    finish();
  }
}

void ChatRoomPage::finish() {
  if (finished_) return;
  finished_ = true;
  dayTimer_.reset();
  state_->close();
  if (auto closed = std::exchange(closed_, {})) closed();
}

void ChatRoomPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (std::exchange(opened_, true)) return;
  // Typing is what a room is opened for.
  input_->setFocus(Qt::OtherFocusReason);
  // Closing is leaving the stack, whichever way the page was popped.
  if (PageStack* stack = PageStack::of(this)) {
    QPointer<PageStack> pages(stack);
    connect(stack, &PageStack::pagesChanged, this, [this, pages] {
      if (pages && pages->indexOf(this) < 0) finish();
    });
  }
}

// ---- Building

void ChatRoomPage::buildAppBar(QVBoxLayout* column) {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("chatRoomAppBar"));
  bar->setFixedHeight(S::px(kAppBarHeight));
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("#chatRoomAppBar{background:%1;border-bottom:1px solid %2;}")
                         .arg(styleColour(theme::kPageBackground), styleColour(theme::kBorderGrey)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(S::px(8), 0, S::px(8), 0);
  row->setSpacing(S::px(4));
  auto* closeButton = barButton(QStringLiteral("chatRoomPageClose"), QStringLiteral("x-lg"), theme::kText, bar);
  connect(closeButton, &QAbstractButton::clicked, this, [this] { close(); });
  // Esc closes the page the same way.
  PageStack::setCloseHandler(this, [this] { close(); });
  row->addWidget(closeButton);
  auto* title = new ElidedLabel(bar);
  title->setObjectName(QStringLiteral("chatRoomTitle"));
  title->setFont(S::font(18, QFont::Bold));
  title->setText(displayName(state_->title()));
  row->addWidget(title, 1);
  if (state_->isPrivateRoom()) {
    sendLog_ = barButton(QStringLiteral("chatRoomSendLog"), QStringLiteral("bug-fill"), theme::kText, bar);
    sendLog_->setToolTip(app::tr("chat_sendLog"));
    connect(sendLog_, &QAbstractButton::clicked, this, [this] { state_->sendLog(); });
    row->addWidget(sendLog_);
  }
  column->addWidget(bar);
}

void ChatRoomPage::buildPinnedBar(QVBoxLayout* column) {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("chatPinnedBar"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("#chatPinnedBar{background:%1;border-bottom:1px solid %2;}")
                            .arg(styleColour(theme::kPinnedBarBackground), styleColour(theme::kBorderGrey)));
  pinnedRows_ = new QWidget(scroll);
  pinnedRows_->setObjectName(QStringLiteral("chatPinnedRows"));
  pinnedRows_->setAutoFillBackground(true);
  QPalette pal = pinnedRows_->palette();
  pal.setColor(QPalette::Window, theme::kPinnedBarBackground);
  pinnedRows_->setPalette(pal);
  auto* rows = new QVBoxLayout(pinnedRows_);
  rows->setContentsMargins(0, S::px(4), 0, S::px(4));
  rows->setSpacing(0);
  scroll->setWidget(pinnedRows_);
  scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  scroll->hide();
  pinnedBar_ = scroll;
  column->addWidget(scroll);
}

void ChatRoomPage::buildMessages(QVBoxLayout* column) {
  auto* area = new QWidget(this);
  area->setObjectName(QStringLiteral("chatMessagesArea"));
  area->setAutoFillBackground(true);
  QPalette pal = area->palette();
  pal.setColor(QPalette::Window, theme::kChatRoomBackground);
  pal.setColor(QPalette::Base, theme::kChatRoomBackground);
  area->setPalette(pal);
  messagesStack_ = new QStackedLayout(area);

  empty_ = new QLabel(app::tr("chat_noMessages"), area);
  empty_->setObjectName(QStringLiteral("chatRoomEmpty"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setFont(S::font(15));
  empty_->setStyleSheet(QStringLiteral("color:%1;").arg(styleColour(theme::kSecondaryText)));
  messagesStack_->addWidget(empty_);

  auto* list = new RoomListView(area);
  list_ = list;
  list_->setObjectName(QStringLiteral("chatMessageList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setAutoScroll(false);
  list_->setMouseTracking(false);
  list_->setUniformItemSizes(false);
  list_->setPalette(pal);
  list_->viewport()->setPalette(pal);
  list_->viewport()->setAutoFillBackground(true);
  model_ = new ChatMessageModel(state_.get(), list_);
  delegate_ = new MessageRowDelegate(list_);
  MessageRowContext context;
  context.ownUserId = fromWire(state_->registration().userid());
  context.viewerIsAdmin = state_->viewerIsAdmin();
  context.highlightLevel = [this](std::int64_t id) { return highlightLevel(id); };
  context.image = [this](const QString& path, QSize box, const QString& fallbackPath) {
    return state_->media().buildCachedImage(path, box, fallbackPath);
  };
  delegate_->setContext(std::move(context));
  list_->setItemDelegate(delegate_);
  list_->setModel(model_);
  list_->viewport()->installEventFilter(this);
  list->painted = [this] { listPainted(); };
  messagesStack_->addWidget(list_);

  QScrollBar* bar = list_->verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this] { keepOffset(); });
  connect(bar, &QScrollBar::valueChanged, this, [this] { onScrollValue(); });
  column->addWidget(area, 1);
}

void ChatRoomPage::buildReplyBar(QVBoxLayout* column) {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("chatReplyBar"));
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("#chatReplyBar{background:%1;border-top:1px solid %2;}")
                         .arg(styleColour(theme::kControlBackground), styleColour(theme::kBorderGrey)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(S::px(12), S::px(6), S::px(4), S::px(6));
  row->setSpacing(S::px(8));
  auto* stripe = new QFrame(bar);
  stripe->setObjectName(QStringLiteral("chatReplyStripe"));
  stripe->setFixedWidth(S::px(3));
  stripe->setAttribute(Qt::WA_StyledBackground);
  stripe->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(styleColour(theme::kAccent)));
  row->addWidget(stripe);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(S::px(2));
  auto* title = new QLabel(bar);
  title->setObjectName(QStringLiteral("chatReplyTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(S::font(13, QFont::DemiBold));
  title->setStyleSheet(QStringLiteral("color:%1;background:transparent;border:none;").arg(styleColour(theme::kAccent)));
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  replyTitle_ = title;
  lines->addWidget(title);
  replyPreview_ = smallLine(QStringLiteral("chatReplyPreview"), 13, QFont::Normal, theme::kSecondaryText, bar);
  lines->addWidget(replyPreview_);
  row->addLayout(lines, 1);
  auto* closeButton = new IconButton(QStringLiteral("x-lg"), theme::kSecondaryText, 16, {}, bar);
  closeButton->setObjectName(QStringLiteral("chatReplyBarClose"));
  closeButton->setBoxUnits(36);
  connect(closeButton, &QAbstractButton::clicked, this, [this] { state_->cancelReply(); });
  row->addWidget(closeButton, 0, Qt::AlignVCenter);
  bar->hide();
  replyBar_ = bar;
  column->addWidget(bar);
}

void ChatRoomPage::buildInputRow(QVBoxLayout* column) {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("chatInputRow"));
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("#chatInputRow{background:%1;border-top:1px solid %2;}")
                         .arg(styleColour(theme::kPageBackground), styleColour(theme::kBorderGrey)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(S::px(4), S::px(6), S::px(4), S::px(6));
  row->setSpacing(S::px(4));

  attach_ = new IconButton(QStringLiteral("paperclip"), theme::kSecondaryText, 22, {}, bar);
  attach_->setObjectName(QStringLiteral("chatAttachButton"));
  attach_->setBoxUnits(40);
  connect(attach_, &QAbstractButton::clicked, this, [this] { state_->showMediaPicker(); });
  row->addWidget(attach_, 0, Qt::AlignBottom);

  auto* box = new QFrame(bar);
  box->setObjectName(QStringLiteral("chatInputBox"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#chatInputBox{background:%1;border:1px solid %2;border-radius:%3px;}")
                         .arg(styleColour(theme::kControlBackground), styleColour(theme::kBorderGrey))
                         .arg(S::px(18)));
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(S::px(10), S::px(2), S::px(10), S::px(2));
  input_ = new QTextEdit(box);
  input_->setObjectName(QStringLiteral("chatInput"));
  input_->setAcceptRichText(false);
  input_->setFrameShape(QFrame::NoFrame);
  input_->setFont(S::font(kInputFont));
  input_->setTabChangesFocus(true);
  input_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  input_->setPlaceholderText(app::tr("chat_inputPlaceholder"));
  input_->document()->setDocumentMargin(S::px(4));
  input_->setStyleSheet(
      QStringLiteral("QTextEdit{background:transparent;color:%1;border:none;}").arg(styleColour(theme::kText)));
  input_->installEventFilter(this);
  connect(input_, &QTextEdit::textChanged, this, [this] {
    if (!syncingInput_) state_->setInputText(input_->toPlainText());
    growInput();
  });
  boxRow->addWidget(input_);
  row->addWidget(box, 1, Qt::AlignBottom);

  send_ = new IconButton(QStringLiteral("send-fill"), theme::kAccent, 22, {}, bar);
  send_->setObjectName(QStringLiteral("chatSendButton"));
  send_->setBoxUnits(40);
  connect(send_, &QAbstractButton::clicked, this, [this] { state_->sendTextMessage(); });
  row->addWidget(send_, 0, Qt::AlignBottom);
  column->addWidget(bar);
  growInput();
}

void ChatRoomPage::installHooks() {
  QPointer<ChatRoomPage> self(this);
  ChatRoomState::PageHooks hooks;
  hooks.isBuilt = [self](std::int64_t id) { return self && self->isBuilt(id); };
  hooks.maxScrollExtent = [self] { return self ? S::units(self->maxScrollOffset()) : 0.0; };
  hooks.centre = [self](std::int64_t id, std::chrono::milliseconds span, std::function<void()> done) {
    if (self) self->centre(id, span, std::move(done));
  };
  hooks.scrollTo = [self](double offset, std::chrono::milliseconds span, std::function<void()> done) {
    if (!self) return;
    // A list that is not on screen (the empty text shows) does not move.
    if (!self->list_->isVisible()) {
      if (done) done();
      return;
    }
    self->animateOffset(static_cast<int>(std::lround(S::pxF(offset))), span, std::move(done));
  };
  hooks.afterNextFrame = [self](std::function<void()> callback) {
    if (self) self->afterNextFrame(std::move(callback));
  };
  hooks.showActions = [self](const ChatMessageItem& message, std::vector<MessageAction> actions) {
    if (self) self->showActions(message, std::move(actions));
  };
  hooks.focusInput = [self] {
    if (self) self->input_->setFocus(Qt::OtherFocusReason);
  };
  hooks.showMessage = [self](const QString& text) {
    if (self) ToastUtil::show(text, theme::kFailureRed, std::chrono::seconds(4), OverlayHost::of(self));
  };
  hooks.showNotice = [self](const QString& text) {
    if (self) ToastUtil::show(text, theme::kMessageBarBackground, std::chrono::seconds(4), OverlayHost::of(self));
  };
  hooks.openProgressOverlay = [self](const QString& text, double progress) {
    return self ? showProgressOverlay(OverlayHost::of(self), text, progress) : ProgressOverlayHandle();
  };
  hooks.showUserActions = [self](const QString& userId, std::vector<UserAction> actions) {
    if (self) self->showUserActions(userId, std::move(actions));
  };
  hooks.confirm = [self](const ConfirmRequest& request, std::function<void(bool)> answered) {
    if (self) self->confirm(request, std::move(answered));
  };
  hooks.openUserDetail = [self](const ChatUserInfoResponse& info) {
    if (!self) return;
    if (PageStack* stack = PageStack::of(self)) stack->push(new internal::UserDetailPage(info));
  };
  hooks.openRoom = [self](std::int64_t roomId, const QString& title, const QString& roomType,
                          const ChatRegisterResponse& registration) {
    // Closing that room leaves this one as it is: no reload.
    if (self) openChatRoom(self, roomId, title, roomType, registration, {});
  };
  hooks.showFullScreenImage = [self](const QString& mediaPath, const QString& thumbnailPath) {
    if (self) self->openImageViewer(mediaPath, thumbnailPath);
  };
  hooks.playVideo = [self](const QString& mediaPath) {
    if (self) self->openVideoViewer(mediaPath);
  };
  hooks.showFullScreenText = [self](const ChatMessageItem& message) {
    if (self) self->openTextViewer(message);
  };
  hooks.clearInputFocus = [self] {
    if (self) self->input_->clearFocus();
  };
  hooks.pickFile = [self]() -> QCoro::Task<QString> { return pickFileToSend(self); };
  state_->setHooks(std::move(hooks));
  installMediaHooks();
}

void ChatRoomPage::installMediaHooks() {
  QPointer<ChatRoomPage> self(this);
  RoomMedia::Hooks hooks;
  // Downloads for opening and saving show their status on the room's own
  // overlay, which only the room closes.
  QPointer<ChatRoomState> state(state_.get());
  hooks.showProgress = [state](const QString& text) {
    if (state) state->showProgressHUD(text);
  };
  hooks.dismissProgress = [state] {
    if (state) state->dismissHUD();
  };
  hooks.showMessage = [self](const QString& text) {
    if (self) ToastUtil::show(text, theme::kFailureRed, std::chrono::seconds(4), OverlayHost::of(self));
  };
  hooks.share = [](QString file) { return shareThroughSheet(std::move(file)); };
  state_->media().setHooks(std::move(hooks));
  connect(&state_->media(), &RoomMedia::changed, this, [this] { onMediaChanged(); }, Qt::QueuedConnection);
}

void ChatRoomPage::onMediaChanged() {
  list_->viewport()->update();
  if (!state_->media().isBusy()) {
    mediaTimer_.reset();
    return;
  }
  if (!mediaTimer_) {
    // Stopped by the change that ends the last fetch or decoding.
    mediaTimer_ = kit::clock().periodic(DotSpinner::kCycle / DotSpinner::kDots, [this] { list_->viewport()->update(); });
  }
}

void ChatRoomPage::openImageViewer(const QString& mediaPath, const QString& thumbnailPath) {
  pushImageViewer(PageStack::of(this), mediaPath, thumbnailPath, state_->media().fileFetch());
}

void ChatRoomPage::openVideoViewer(const QString& mediaPath) { pushVideoPlayer(PageStack::of(this), mediaPath); }

void ChatRoomPage::openTextViewer(const ChatMessageItem& message) {
  pushFullScreenText(PageStack::of(this), fromWire(message.content()), fromWire(message.sendernickname()),
                     message.createdat());
}

// ---- Drawing

void ChatRoomPage::drawEmpty() {
  messagesStack_->setCurrentWidget(state_->messages().empty() ? static_cast<QWidget*>(empty_) : list_);
}

void ChatRoomPage::drawPinnedBar() {
  const std::vector<const ChatMessageItem*> pinned = state_->pinnedMessages();
  QString signature;
  for (const ChatMessageItem* m : pinned) {
    signature += QString::number(m->messageid()) + u'\x1f' + fromWire(m->sendernickname()) + u'\x1f' +
                 messagePreview(*m) + u'\x1e';
  }
  if (signature == pinnedSignature_ && pinnedBar_->isVisible() == !pinned.empty()) return;
  pinnedSignature_ = signature;
  auto* rows = static_cast<QVBoxLayout*>(pinnedRows_->layout());
  while (QLayoutItem* item = rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const ChatMessageItem* message : pinned) {
    const std::int64_t id = message->messageid();
    auto* tile = new TapArea(pinnedRows_);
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
    name->setText(displayName(fromWire(message->sendernickname()), fromWire(message->senderid())));
    lines->addWidget(name);
    auto* content = new TwoLineText(tile);
    content->setObjectName(QStringLiteral("chatPinnedContent"));
    content->setFont(S::font(13));
    content->setColour(theme::kSecondaryText);
    content->setText(messagePreview(*message));
    lines->addWidget(content);
    row->addLayout(lines, 1);
    QPointer<ChatRoomPage> self(this);
    connect(tile, &TapArea::tapped, this, [self, id] {
      if (self) self->state_->scrollToMessage(id);
    });
    rows->addWidget(tile);
  }
  pinnedBar_->setVisible(!pinned.empty());
  limitPinnedBar();
}

void ChatRoomPage::limitPinnedBar() {
  // As tall as its rows, up to a quarter of the page (at least one whole row,
  // at most 150 units); more pinned messages scroll inside the bar.
  QLayout* rows = pinnedRows_->layout();
  if (rows->count() == 0) return;
  // A short window keeps the list in sight: one line per pinned message.
  const bool compact = height() < S::px(kCompactPageHeight);
  // By name: the text has no meta-object of its own for a typed search.
  for (QWidget* content : pinnedRows_->findChildren<QWidget*>(QStringLiteral("chatPinnedContent"))) {
    static_cast<TwoLineText*>(content)->setSingleLine(compact);
  }
  rows->invalidate();
  const int width = std::max(1, this->width());
  const auto heightOf = [width](QLayoutItem* item) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
  };
  const QMargins margins = rows->contentsMargins();
  const int content = rows->totalHeightForWidth(width);
  const int firstRow = heightOf(rows->itemAt(0)) + margins.top() + margins.bottom();
  const int limit = std::max(firstRow, std::min(S::px(150), height() / 4));
  pinnedBar_->setFixedHeight(std::min(content, limit) + 1);  // and its bottom border
}

void ChatRoomPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  limitPinnedBar();
}

void ChatRoomPage::drawReplyBar() {
  const std::optional<ChatMessageItem>& target = state_->replyToMessage();
  replyBar_->setVisible(target.has_value());
  if (!target) return;
  const QVariantMap name{
      {QStringLiteral("name"), displayName(fromWire(target->sendernickname()), fromWire(target->senderid()))}};
  replyTitle_->setText(Localization::tr(QStringLiteral("chat_replyTo"), name));
  replyPreview_->setText(replyPreview(*target));
}

void ChatRoomPage::drawSending() {
  const bool sending = state_->isSending();
  send_->setEnabled(!sending);
  send_->setIconName(QStringLiteral("send-fill"), sending ? theme::kInactiveGrey : theme::kAccent);
  if (sendLog_) {
    const bool sendingLog = state_->isSendingLog();
    sendLog_->setEnabled(!sendingLog);
    sendLog_->setIconName(QStringLiteral("bug-fill"), sendingLog ? theme::kInactiveGrey : theme::kText);
  }
}

void ChatRoomPage::growInput() {
  // One line at first, growing with the text up to its limit, then it scrolls.
  const int frame = 2 * input_->frameWidth();
  const int oneLine = QFontMetrics(input_->font()).lineSpacing() + 2 * S::px(4) + frame;
  input_->document()->setTextWidth(input_->viewport()->width());
  const int wanted = static_cast<int>(std::ceil(input_->document()->size().height())) + frame;
  const int height = std::clamp(wanted, oneLine, std::max(oneLine, S::px(kInputMaxHeight)));
  if (input_->height() != height) input_->setFixedHeight(height);
  input_->setVerticalScrollBarPolicy(wanted > height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// ---- The highlight's fade

qreal ChatRoomPage::highlightLevel(std::int64_t messageId) const {
  return fadeLevel(messageId, state_->highlightedMessageId() == messageId ? 1.0 : 0.0);
}

qreal ChatRoomPage::fadeLevel(std::int64_t messageId, qreal settled) const {
  const auto now = kit::clock().steadyNow();
  for (const Fade& fade : fades_) {
    if (fade.messageId != messageId) continue;
    const double t = std::clamp(std::chrono::duration<double>(now - fade.start) / kFadeSpan, 0.0, 1.0);
    return fade.in ? fade.from + (1.0 - fade.from) * t : fade.from * (1.0 - t);
  }
  return settled;
}

void ChatRoomPage::onHighlightChanged(std::optional<std::int64_t> previous) {
  const std::optional<std::int64_t> current = state_->highlightedMessageId();
  const auto now = kit::clock().steadyNow();
  // A fade starts from where the row is drawn now: a new highlight from
  // nothing, a cleared one from full, either from the middle of a fade.
  const auto restart = [&](std::int64_t id, bool in) {
    const qreal from = fadeLevel(id, in ? 0.0 : 1.0);
    std::erase_if(fades_, [id](const Fade& f) { return f.messageId == id; });
    fades_.push_back({id, in, now, from});
  };
  if (previous && previous != current) restart(*previous, false);
  if (current) restart(*current, true);
  if (!fadeTimer_) fadeTimer_ = kit::clock().periodic(kFrame, [this] { tickFades(); });
  list_->viewport()->update();
}

void ChatRoomPage::tickFades() {
  const auto now = kit::clock().steadyNow();
  std::erase_if(fades_, [now](const Fade& f) { return now - f.start >= kFadeSpan; });
  list_->viewport()->update();
  if (fades_.empty()) fadeTimer_.reset();
}

// ---- Scrolling

int ChatRoomPage::scrollOffset() const {
  const QScrollBar* bar = list_->verticalScrollBar();
  return bar->maximum() - bar->value();
}

int ChatRoomPage::maxScrollOffset() const { return list_->verticalScrollBar()->maximum(); }

void ChatRoomPage::keepOffset() {
  // The list keeps its distance from the newest end: older rows added above
  // do not move what is shown, and at the newest end new rows come into view.
  QScrollBar* bar = list_->verticalScrollBar();
  offset_ = std::clamp(offset_, 0, bar->maximum());
  keepingOffset_ = true;
  bar->setValue(bar->maximum() - offset_);
  keepingOffset_ = false;
  onScrollValue();
}

void ChatRoomPage::onScrollValue() {
  const QScrollBar* bar = list_->verticalScrollBar();
  const int offset = bar->maximum() - bar->value();
  if (!keepingOffset_) offset_ = offset;
  // Only a move counts: a list that grows at its far end has not moved.
  if (reportedOffset_ == offset) return;
  reportedOffset_ = offset;
  state_->onScroll(S::units(offset), S::units(bar->maximum()));
}

bool ChatRoomPage::isAnimatingScroll() const { return scroll_ != nullptr; }

void ChatRoomPage::stopScrollAnimation() { scroll_.reset(); }

void ChatRoomPage::animateOffset(int target, std::chrono::milliseconds span, std::function<void()> done) {
  // A newer scroll takes over; what waited for the older one is dropped.
  scroll_ = std::make_unique<ScrollAnimation>();
  scroll_->from = scrollOffset();
  scroll_->to = std::max(0, target);
  scroll_->start = kit::clock().steadyNow();
  scroll_->span = span;
  scroll_->done = std::move(done);
  const auto tick = [this] {
    // Ease-out: fast at first, settling at the end.
    static const QEasingCurve curve = [] {
      QEasingCurve c(QEasingCurve::BezierSpline);
      c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
      return c;
    }();
    const double t =
        scroll_->span.count() > 0
            ? std::clamp(std::chrono::duration<double>(kit::clock().steadyNow() - scroll_->start) / scroll_->span, 0.0,
                         1.0)
            : 1.0;
    const double at = scroll_->from + (scroll_->to - scroll_->from) * curve.valueForProgress(t);
    QScrollBar* bar = list_->verticalScrollBar();
    bar->setValue(bar->maximum() - std::clamp(static_cast<int>(std::lround(at)), 0, bar->maximum()));
    if (t < 1.0) return;
    std::function<void()> finished = std::move(scroll_->done);
    scroll_.reset();
    if (finished) finished();
  };
  scroll_->timer = kit::clock().periodic(kFrame, tick);
}

bool ChatRoomPage::isBuilt(std::int64_t messageId) const {
  if (!list_->isVisible()) return false;
  const int row = model_->rowOfMessage(messageId);
  if (row < 0) return false;
  const QRect rect = list_->visualRect(model_->index(row));
  const int margin = S::px(kCacheExtent);
  return rect.intersects(list_->viewport()->rect().adjusted(0, -margin, 0, margin));
}

void ChatRoomPage::centre(std::int64_t messageId, std::chrono::milliseconds span, std::function<void()> done) {
  const int row = model_->rowOfMessage(messageId);
  if (row < 0) {
    if (done) done();
    return;
  }
  const QScrollBar* bar = list_->verticalScrollBar();
  const QRect rect = list_->visualRect(model_->index(row));
  const int value = std::clamp(bar->value() + rect.center().y() - list_->viewport()->height() / 2, 0, bar->maximum());
  animateOffset(bar->maximum() - value, span, std::move(done));
}

void ChatRoomPage::afterNextFrame(std::function<void()> callback) {
  afterFrame_.push_back(std::move(callback));
  if (list_->isVisible()) {
    list_->viewport()->update();
    return;
  }
  // Nothing of the list is drawn while it is hidden: the next turn will do.
  runAfterFrameCallbacksSoon();
}

void ChatRoomPage::runAfterFrameCallbacksSoon() {
  if (framePending_) return;
  framePending_ = true;
  QPointer<ChatRoomPage> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        self->framePending_ = false;
        for (auto& run : std::exchange(self->afterFrame_, {})) run();
      },
      Qt::QueuedConnection);
}

void ChatRoomPage::listPainted() {
  // Rows drawn now have their keys, the list's mark of a built row.
  const QRect area = list_->viewport()->rect();
  paintedRows_ = 0;
  for (int y = area.top(); y <= area.bottom();) {
    const QModelIndex index = list_->indexAt(QPoint(area.left() + 1, y));
    if (!index.isValid()) break;
    if (const ChatMessageItem* message = model_->messageOfRow(index.row())) state_->keyForMessage(message->messageid());
    ++paintedRows_;
    y = std::max(y + 1, list_->visualRect(index).bottom() + 1);
  }
  // Run once the frame being painted is done.
  if (!afterFrame_.empty()) runAfterFrameCallbacksSoon();
}

// ---- Presses on the list

bool ChatRoomPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (isSendKey(key->type(), key->key(), key->modifiers(), key->isAutoRepeat())) {
      state_->sendTextMessage();
      return true;
    }
  } else if (watched == list_->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) onPress(e->position().toPoint());
        break;
      }
      case QEvent::MouseMove:
        onMove(static_cast<QMouseEvent*>(event)->position().toPoint());
        break;
      case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) onRelease(e->position().toPoint());
        break;
      }
      case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) onDoubleClick(e->position().toPoint());
        break;
      }
      case QEvent::Wheel:
        // The user's own scroll takes over from an animation.
        stopScrollAnimation();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ChatRoomPage::onPress(const QPoint& pos) {
  pressTimer_.reset();
  press_ = {};
  const QModelIndex index = list_->indexAt(pos);
  const ChatMessageItem* message = model_->messageOfRow(index.row());
  if (!index.isValid() || !message) return;
  const QRect rect = list_->visualRect(index);
  const RowHit hit = delegate_->hitTest(*message, rect.width(), pos - rect.topLeft());
  press_ = {index.row(), message->messageid(), static_cast<int>(hit), pos, false};
  if (hit != RowHit::Column && hit != RowHit::Content && hit != RowHit::Quote) return;
  const auto hold = std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  pressTimer_ = kit::clock().singleShot(hold, [this] {
    const int at = state_->indexOf(press_.messageId);
    if (at < 0) return;
    press_.longPressed = true;
    // A copy: the sheet outlives a reload of the list.
    const ChatMessageItem message = state_->messages()[static_cast<std::size_t>(at)];
    state_->showMessageActions(message);
  });
}

void ChatRoomPage::onMove(const QPoint& pos) {
  if (press_.row < 0) return;
  if ((pos - press_.pos).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance()) {
    pressTimer_.reset();
    press_.row = -1;
  }
}

void ChatRoomPage::onRelease(const QPoint& pos) {
  pressTimer_.reset();
  const Press pressed = std::exchange(press_, {});
  if (pressed.row < 0 || pressed.longPressed) return;
  const QModelIndex index = list_->indexAt(pos);
  const ChatMessageItem* message = model_->messageOfRow(index.row());
  if (!message || message->messageid() != pressed.messageId) return;
  const QRect rect = list_->visualRect(index);
  const RowHit hit = delegate_->hitTest(*message, rect.width(), pos - rect.topLeft());
  if (static_cast<int>(hit) != pressed.hit) return;
  const ChatMessageItem copy = *message;
  switch (hit) {
    case RowHit::Avatar:
      if (delegate_->avatarActs(copy)) state_->onAvatarTapped(copy);
      break;
    case RowHit::Quote:
      state_->scrollToMessage(copy.replytomsgid());
      break;
    case RowHit::Content:
      state_->onContentTapped(copy);
      break;
    case RowHit::Column:
    case RowHit::None:
      break;
  }
}

void ChatRoomPage::onDoubleClick(const QPoint& pos) {
  pressTimer_.reset();
  press_ = {};
  const QModelIndex index = list_->indexAt(pos);
  const ChatMessageItem* message = model_->messageOfRow(index.row());
  if (!message) return;
  const QRect rect = list_->visualRect(index);
  if (delegate_->hitTest(*message, rect.width(), pos - rect.topLeft()) != RowHit::Content) return;
  state_->onContentDoubleTapped(ChatMessageItem(*message));
}

// ---- The action sheet

void ChatRoomPage::showActions(const ChatMessageItem& message, std::vector<MessageAction> actions) {
  std::vector<ActionSheetRow> rows;
  QPointer<ChatRoomPage> self(this);
  for (const MessageAction& action : actions) {
    ActionSheetRow row;
    row.icon = action.icon;
    row.text = Localization::tr(action.textKey);
    row.objectName = action.objectName;
    row.destructive = action.destructive;
    row.onChosen = [self, kind = action.kind, message] {
      if (self) self->state_->runAction(kind, message);
    };
    rows.push_back(std::move(row));
  }
  showActionSheet(std::move(rows), OverlayHost::of(this), QStringLiteral("chatMessageActions"));
}

void ChatRoomPage::showUserActions(const QString& userId, std::vector<UserAction> actions) {
  std::vector<ActionSheetRow> rows;
  QPointer<ChatRoomPage> self(this);
  for (const UserAction& action : actions) {
    ActionSheetRow row;
    row.icon = action.icon;
    row.text = Localization::tr(action.textKey);
    row.objectName = action.objectName;
    if (action.accent) row.iconColour = theme::kAccent;
    row.onChosen = [self, kind = action.kind, userId] {
      if (self) self->state_->runUserAction(kind, userId);
    };
    rows.push_back(std::move(row));
  }
  showActionSheet(std::move(rows), OverlayHost::of(this), QStringLiteral("chatUserActions"));
}

void ChatRoomPage::confirm(const ConfirmRequest& request, std::function<void(bool)> answered) {
  // One answer, whichever way the dialog goes: a button, or closing it
  // (which counts as no). A button's action runs just after the dialog has
  // closed, so the no for closing waits a turn of the loop.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answered));
  const auto answer = [pending](bool yes) {
    if (auto run = std::exchange(*pending, {})) run(yes);
  };
  DialogContent content;
  content.objectName = request.objectName;
  content.title = request.title;
  content.body = request.body;
  content.buttons.push_back({request.noText, request.noObjectName, [answer] { answer(false); }, false});
  content.buttons.push_back({request.yesText, request.yesObjectName, [answer] { answer(true); }, true});
  AppDialog* dialog = showAppDialog(std::move(content), OverlayHost::of(this));
  if (!dialog) {
    answer(false);
    return;
  }
  connect(dialog, &AppDialog::closed, dialog, [answer] {
    QMetaObject::invokeMethod(qApp, [answer] { answer(false); }, Qt::QueuedConnection);
  });
}

}  // namespace app::chat
