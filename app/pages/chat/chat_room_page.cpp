/*
 * Builds and drives one chat room's page: an app bar, a pinned bar, a stack switching between an
 * empty text and the message list, a reply bar and an input row. The page owns a ChatRoomState,
 * which holds the messages and the room's logic, and gives it PageHooks for scrolling, sheets,
 * dialogs, toasts and viewers. It also gives the state's RoomMedia hooks for the progress overlay,
 * the share sheet and the program question, and it redraws in answer to the state's, the model's
 * and the media's signals. The list paints its rows through MessageRowDelegate, whose context
 * reads images and picture sizes from the media. finish() closes the state once, whether the page
 * is popped, closed or destroyed.
 */
#include "app/pages/chat/chat_room_page.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/pages/chat/chat_app_bar.h"
#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_file_picker.h"
#include "app/pages/chat/chat_media_viewers.h"
#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_navigation.h"
#include "app/pages/chat/chat_open_program_dialog.h"
#include "app/pages/chat/chat_room_bars.h"
#include "app/pages/chat/chat_user_detail.h"
#include "app/services/share_sheet.h"
#include "app/src/localization.h"
#include "app/ui/action_sheet.h"
#include "app/ui/app_dialog.h"
#include "app/ui/fade_animation.h"
#include "app/ui/icon_button.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/press_recognizer.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/scroll_animation.h"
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
  // The MIME type comes from the extension alone, so the file is not read to guess it.
  const QString mime = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchExtension).name();
  auto share = ShareSheet::shareFile(file, name, mime);
  const ShareResult result = co_await std::move(share);
  // A result that is neither saved nor carries an error counts as dismissed and ends quietly; an
  // error text becomes the exception that RoomMedia::save reports.
  if (!result.saved && !result.error.isEmpty()) throw std::runtime_error(result.error.toStdString());
}

// Sizes in units.
constexpr double kInputMaxHeight = 120;
constexpr double kInputFont = 15;
constexpr auto kFadeSpan = 500ms;

// HexArgb gives #AARRGGBB, so the style sheets keep the colour's alpha.
QString styleColour(const QColor& c) { return c.name(QColor::HexArgb); }

// The message list; tells the page after each frame it has drawn.
class RoomListView : public QListView {
 public:
  explicit RoomListView(QWidget* parent) : QListView(parent) {}
  std::function<void()> painted;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QListView::paintEvent(event);
    // Runs after the base paint, so listPainted sees a frame whose rows have been drawn.
    if (painted) painted();
  }
};

// The app bar's buttons: a 22-unit icon in a 40-unit box.
IconButton* barButton(const QString& objectName, const QString& icon, const QColor& colour, QWidget* parent) {
  // The icon is given 22 units, the box 40.
  auto* b = new IconButton(icon, colour, 22, {}, parent);
  b->setObjectName(objectName);
  b->setBoxUnits(40);
  return b;
}

}  // namespace

ChatRoomPage::ChatRoomPage(std::int64_t roomId, const QString& title, const QString& roomType,
                           const ChatRegisterResponse& registration, std::function<void()> closed, QWidget* parent)
    : QWidget(parent),
      state_(std::make_unique<ChatRoomState>(roomId, title, roomType, registration)),
      closed_(std::move(closed)),
      scroll_(std::make_unique<ScrollAnimation>()) {
  // The widgets are built top to bottom in display order; the hooks come after, because they use
  // list_, input_ and the delegate.
  auto* column = setUpPageColumn(this, QStringLiteral("chatRoomPage"));
  buildAppBar(column);
  pinnedBar_ = new internal::PinnedBar(this);
  // A tap on a pinned message hands its id to the state, which scrolls to it.
  pinnedBar_->setOnTapped([this](std::int64_t id) { state_->scrollToMessage(id); });
  column->addWidget(pinnedBar_);
  buildMessages(column);
  replyBar_ = new internal::ReplyBar([this] { state_->cancelReply(); }, this);
  column->addWidget(replyBar_);
  buildInputRow(column);
  // A click on the list, to select text or to tap a row, leaves the keys
  // with the input: typing goes on where it was.
  list_->setFocusPolicy(Qt::ClickFocus);
  list_->setFocusProxy(input_);
  // The copy key copies the selected text wherever in the room the focus is.
  auto* copy = new QShortcut(QKeySequence::Copy, this);
  // A window shortcut fires whichever widget of this window has the focus.
  copy->setContext(Qt::WindowShortcut);
  connect(copy, &QShortcut::activated, this, [this] { copySelection(); });
  installHooks();
  installGestures();
  // The fades redraw the rows whose ids they report, over half a second.
  fades_ = std::make_unique<FadeAnimation>(kFadeSpan, [this](const std::vector<std::int64_t>& ids) { updateRows(ids); });

  connect(state_.get(), &ChatRoomState::reset, this, [this] {
    // A reset may change every row, so every cached row layout is dropped.
    delegate_->invalidateAll();
    drawEmpty();
    drawPinnedBar();
  });
  connect(state_.get(), &ChatRoomState::newestInserted, this, [this] {
    drawEmpty();
    drawPinnedBar();
  });
  connect(state_.get(), &ChatRoomState::olderAppended, this, [this] { drawPinnedBar(); });
  // A reload applied as a difference: rows came or went.
  for (const auto changed : {&ChatRoomState::inserted, &ChatRoomState::removed}) {
    connect(state_.get(), changed, this, [this] {
      drawEmpty();
      drawPinnedBar();
    });
  }
  // Only the changed message's row is laid out again; the pinned bar is redrawn because it shows
  // messages too.
  connect(model_, &ChatMessageModel::messageChanged, this, [this](std::int64_t id) {
    delegate_->invalidate(id);
    drawPinnedBar();
  });
  connect(state_.get(), &ChatRoomState::replyChanged, this, [this] { replyBar_->setTarget(state_->replyToMessage()); });
  connect(state_.get(), &ChatRoomState::sendingChanged, this, [this] { drawSending(); });
  connect(state_.get(), &ChatRoomState::highlightChanged, this,
          [this](std::optional<std::int64_t> previous) { onHighlightChanged(previous); });
  connect(state_.get(), &ChatRoomState::inputTextChanged, this, [this](const QString& text) {
    // syncingInput_ stops the textChanged handler from writing the text back into the state while
    // that text comes from the state.
    syncingInput_ = true;
    input_->setPlainText(text);
    input_->moveCursor(QTextCursor::End);
    syncingInput_ = false;
    // setPlainText already calls growInput through textChanged; this call sizes the input once
    // more after the cursor has moved.
    growInput();
  });

  // The page draws the state's current content before state_->open() runs.
  drawEmpty();
  drawPinnedBar();
  replyBar_->setTarget(state_->replyToMessage());
  drawSending();
  state_->open();

  // The shown date is kept so the minute timer lays out every row again only when the local date
  // changes, at most a minute late.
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
  // Presses, the timer and the animations stop first, so their callbacks end before the rest of
  // the page goes.
  if (presses_) presses_->cancel();
  dayTimer_.reset();
  fades_.reset();
  scroll_.reset();
  // Closes the state if no earlier path did; then the model is detached and the state's signals
  // are cut before the members go.
  finish();
  list_->setModel(nullptr);
  disconnect(state_.get(), nullptr, this, nullptr);
}

void ChatRoomPage::close() {
  PageStack* stack = PageStack::of(this);
  // On a stack, popping leads to finish() through the pagesChanged connection; off a stack the
  // page finishes at once.
  if (stack && stack->indexOf(this) >= 0) {
    stack->popPage(this);
  } else {
    finish();
  }
}

void ChatRoomPage::finish() {
  // finished_ makes the state's close and the closed callback run once.
  if (finished_) return;
  finished_ = true;
  dayTimer_.reset();
  state_->close();
  // The callback is moved out before it runs, so closed_ is empty afterwards.
  if (auto closed = std::exchange(closed_, {})) closed();
}

void ChatRoomPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show takes the focus and connects to the stack.
  if (std::exchange(opened_, true)) return;
  // Typing is what a room is opened for.
  input_->setFocus(Qt::OtherFocusReason);
  // Closing is leaving the stack, whichever way the page was popped.
  if (PageStack* stack = PageStack::of(this)) {
    // The stack is guarded because it may go before the page does.
    QPointer<PageStack> pages(stack);
    connect(stack, &PageStack::pagesChanged, this, [this, pages] {
      if (pages && pages->indexOf(this) < 0) finish();
    });
  }
}

// ---- Building

void ChatRoomPage::buildAppBar(QVBoxLayout* column) {
  internal::ChatAppBarOptions options;
  options.titleName = QStringLiteral("chatRoomTitle");
  options.elideTitle = true;
  options.divider = true;
  QWidget* bar = internal::chatAppBar(this, QStringLiteral("chatRoomAppBar"), QStringLiteral("chatRoomPageClose"),
                                      displayName(state_->title()), [this] { close(); }, options);
  // Esc closes the page the same way.
  PageStack::setCloseHandler(this, [this] { close(); });
  // The send-log button exists only when the state allows it; otherwise sendLog_ stays null, which
  // drawSending checks.
  if (state_->canSendLog()) {
    sendLog_ = barButton(QStringLiteral("chatRoomSendLog"), QStringLiteral("bug-fill"), theme::kText, bar);
    sendLog_->setToolTip(app::tr("chat_sendLog"));
    connect(sendLog_, &QAbstractButton::clicked, this, [this] { state_->sendLog(); });
    internal::addChatAppBarAction(bar, sendLog_);
  }
  column->addWidget(bar);
}

void ChatRoomPage::buildMessages(QVBoxLayout* column) {
  auto* area = new QWidget(this);
  area->setObjectName(QStringLiteral("chatMessagesArea"));
  area->setAutoFillBackground(true);
  // Window and Base both get the room's colour, so the area, the list and its viewport share one
  // background.
  QPalette pal = area->palette();
  pal.setColor(QPalette::Window, theme::kChatRoomBackground);
  pal.setColor(QPalette::Base, theme::kChatRoomBackground);
  area->setPalette(pal);
  messagesStack_ = new QStackedLayout(area);

  // The empty text and the list share one stack, and drawEmpty picks between them.
  empty_ = plainLabel(QStringLiteral("chatRoomEmpty"), app::tr("chat_noMessages"), S::font(15), theme::kSecondaryText,
                      area, LabelLines::Wrapped);
  empty_->setAlignment(Qt::AlignCenter);
  messagesStack_->addWidget(empty_);

  auto* list = new RoomListView(area);
  // list keeps the RoomListView type for setting painted below; list_ holds the same widget as a
  // plain list.
  list_ = list;
  list_->setObjectName(QStringLiteral("chatMessageList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // NoFocus here is replaced by ClickFocus in the constructor, once the input exists to take the
  // keys.
  list_->setFocusPolicy(Qt::NoFocus);
  // Dragging near an edge does not scroll the list.
  list_->setAutoScroll(false);
  list_->setMouseTracking(false);
  // Rows differ in height, so every row is measured on its own.
  list_->setUniformItemSizes(false);
  list_->setPalette(pal);
  list_->viewport()->setPalette(pal);
  list_->viewport()->setAutoFillBackground(true);
  model_ = new ChatMessageModel(state_.get(), list_);
  delegate_ = new MessageRowDelegate(list_);
  MessageRowContext context;
  // Tells the delegate which rows are the viewer's own and whether admin-only parts show.
  context.ownUserId = fromWire(state_->registration().userid());
  context.viewerIsAdmin = state_->viewerIsAdmin();
  context.highlightLevel = [this](std::int64_t id) { return highlightLevel(id); };
  // Drawing a row starts any missing fetch, measure or decode through buildCachedImage, and
  // changed() later repaints it.
  context.image = [this](const QString& path, QSize box, const QString& fallbackPath) {
    return state_->media().buildCachedImage(path, box, fallbackPath);
  };
  // pictureSize starts nothing, so laying a row out never starts media work by itself.
  context.pictureSize = [this](const QString& path, const QString& fallbackPath) {
    return state_->media().pictureSize(path, fallbackPath);
  };
  delegate_->setContext(std::move(context));
  list_->setItemDelegate(delegate_);
  list_->setModel(model_);
  // Viewport events pass through the page's eventFilter first.
  list_->viewport()->installEventFilter(this);
  list->painted = [this] { listPainted(); };
  messagesStack_->addWidget(list_);

  QScrollBar* bar = list_->verticalScrollBar();
  // When the range changes, as rows come in or change height, keepOffset adjusts the position.
  connect(bar, &QScrollBar::rangeChanged, this, [this] { keepOffset(); });
  connect(bar, &QScrollBar::valueChanged, this, [this] { onScrollValue(); });
  column->addWidget(area, 1);
}

void ChatRoomPage::buildInputRow(QVBoxLayout* column) {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("chatInputRow"));
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("#chatInputRow{background:%1;border-top:1px solid %2;}")
                         .arg(styleColour(theme::kPageBackground), styleColour(theme::kBorderGrey)));
  auto* row = new QHBoxLayout(bar);
  // Margins and spacing are given in units and converted to pixels.
  row->setContentsMargins(S::px(4), S::px(6), S::px(4), S::px(6));
  row->setSpacing(S::px(4));

  attach_ = new IconButton(QStringLiteral("paperclip"), theme::kSecondaryText, 22, {}, bar);
  attach_->setObjectName(QStringLiteral("chatAttachButton"));
  attach_->setBoxUnits(40);
  // The picking takes the focus from the input; the upload's overlay gives it back when it goes.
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
  // Plain text only, so pasted formatting does not enter a message.
  input_->setAcceptRichText(false);
  input_->setFrameShape(QFrame::NoFrame);
  input_->setFont(S::font(kInputFont));
  // Tab moves the focus on instead of typing a tab.
  input_->setTabChangesFocus(true);
  input_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  input_->setPlaceholderText(app::tr("chat_inputPlaceholder"));
  input_->document()->setDocumentMargin(S::px(4));
  input_->setStyleSheet(
      QStringLiteral("QTextEdit{background:transparent;color:%1;border:none;}").arg(styleColour(theme::kText)));
  input_->installEventFilter(this);
  // One selection in the room at a time: the newest.
  connect(input_, &QTextEdit::selectionChanged, this, [this] {
    // The list's selection goes only when the input gains a real selection, not when the cursor
    // just moves.
    if (input_->textCursor().hasSelection() && delegate_->selection().isActive()) {
      delegate_->clearSelection();
      list_->viewport()->update();
    }
  });
  connect(input_, &QTextEdit::textChanged, this, [this] {
    // Edits made by the user reach the state, while growInput runs for every change.
    if (!syncingInput_) state_->setInputText(input_->toPlainText());
    growInput();
  });
  boxRow->addWidget(input_);
  row->addWidget(box, 1, Qt::AlignBottom);

  send_ = new IconButton(QStringLiteral("send-fill"), theme::kAccent, 22, {}, bar);
  send_->setObjectName(QStringLiteral("chatSendButton"));
  send_->setBoxUnits(40);
  connect(send_, &QAbstractButton::clicked, this, [this] {
    // After a send, the focus returns to the input a turn later.
    state_->sendTextMessage();
    returnFocusSoon();
  });
  row->addWidget(send_, 0, Qt::AlignBottom);
  column->addWidget(bar);
  // Sizes the empty input to one line before it is shown.
  growInput();
}

void ChatRoomPage::installHooks() {
  QPointer<ChatRoomPage> self(this);
  ChatRoomState::PageHooks hooks;
  // Every hook holds a guarded pointer, so a call after the page is gone does nothing or returns a
  // neutral value.
  hooks.isBuilt = [self](std::int64_t id) { return self && self->isBuilt(id); };
  // Offsets cross the hooks in units: S::units turns pixels into units, and S::pxF turns units
  // back into pixels.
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
    // The offset is rounded to whole pixels before it is animated.
    self->animateOffset(static_cast<int>(std::lround(S::pxF(offset))), span, std::move(done));
  };
  hooks.centringOffset = [self](std::int64_t id) -> std::optional<double> {
    if (!self || !self->list_->isVisible()) return std::nullopt;
    // An offset that cannot be worked out stays nullopt instead of being converted.
    const std::optional<int> offset = self->centringOffset(id);
    return offset ? std::optional<double>(S::units(*offset)) : std::nullopt;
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
    // Failure toasts are red and stay four seconds; notices below use the message-bar colour.
    if (self) ToastUtil::show(text, theme::kFailureRed, std::chrono::seconds(4), OverlayHost::of(self));
  };
  hooks.showNotice = [self](const QString& text) {
    if (self) ToastUtil::show(text, theme::kMessageBarBackground, std::chrono::seconds(4), OverlayHost::of(self));
  };
  hooks.openProgressOverlay = [self](const QString& text, double progress) {
    if (!self) return ProgressOverlayHandle();
    ProgressOverlayHandle handle = showProgressOverlay(OverlayHost::of(self), text, progress);
    // The upload or download is over when its overlay goes.
    if (QWidget* overlay = handle.widget()) {
      connect(overlay, &QObject::destroyed, self, [self] {
        if (self) self->returnFocusSoon();
      });
    }
    return handle;
  };
  hooks.showUserActions = [self](const QString& userId, std::vector<UserAction> actions) {
    if (self) self->showUserActions(userId, std::move(actions));
  };
  hooks.confirm = [self](const ConfirmRequest& request, std::function<void(bool)> answered) {
    if (self) self->confirm(request, std::move(answered));
  };
  hooks.openUserDetail = [self](const ChatUserInfoResponse& info) {
    if (!self) return;
    // The user's detail opens as a new page on the same stack.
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
  // The file picker gets the guarded page, which may be gone when it is awaited.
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
    // The overlay belongs to the state, so these hooks hold the state, not the page.
    if (state) state->showProgressHUD(text);
  };
  hooks.dismissProgress = [state] {
    if (state) state->dismissHUD();
  };
  hooks.showMessage = [self](const QString& text) {
    if (self) ToastUtil::show(text, theme::kFailureRed, std::chrono::seconds(4), OverlayHost::of(self));
  };
  // A sheet the user dismissed is no failure; only an error text throws.
  hooks.share = [](QString file) { return shareThroughSheet(std::move(file)); };
  hooks.confirmOpenProgram = [self](const QString& name, std::function<void(bool)> answered) {
    askToOpenProgram(self, name, std::move(answered));
  };
  state_->media().setHooks(std::move(hooks));
  // Queued as the header asks: changed() can fire while a row paints, and the repaint is then
  // asked for once the painting has finished.
  connect(&state_->media(), &RoomMedia::changed, this, [this] { onMediaChanged(); }, Qt::QueuedConnection);
  connect(&state_->media(), &RoomMedia::pictureSized, this, [this](const QString& path) { onPictureSized(path); },
          Qt::QueuedConnection);
}

void ChatRoomPage::onMediaChanged() { list_->viewport()->update(); }

void ChatRoomPage::onPictureSized(const QString& path) {
  std::vector<std::int64_t> shaped;
  for (const ChatMessageItem& message : state_->messages()) {
    // Every message that shows this picture is collected, so all of them are laid out again in one
    // call.
    if (showsPicture(message, path)) shaped.push_back(message.messageid());
  }
  if (!shaped.empty()) relayOutRows(shaped);
}

void ChatRoomPage::openImageViewer(const QString& mediaPath, const QString& thumbnailPath) {
  // The viewer shares this page's fetches through fileFetch, so a file already fetched is not
  // fetched again.
  pushImageViewer(PageStack::of(this), mediaPath, thumbnailPath, state_->media().fileFetch());
}

void ChatRoomPage::openVideoViewer(const QString& mediaPath) { pushVideoPlayer(PageStack::of(this), mediaPath); }

void ChatRoomPage::openTextViewer(const ChatMessageItem& message) {
  pushFullScreenText(PageStack::of(this), fromWire(message.content()),
                     displayName(fromWire(message.sendernickname()), fromWire(message.senderid())),
                     message.createdat());
}

// ---- Drawing

void ChatRoomPage::drawEmpty() {
  // The cast gives both branches of the conditional the same type.
  messagesStack_->setCurrentWidget(state_->messages().empty() ? static_cast<QWidget*>(empty_) : list_);
}

void ChatRoomPage::drawPinnedBar() { pinnedBar_->setMessages(state_->pinnedMessages()); }

void ChatRoomPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The pinned bar fits itself to the whole page's size.
  pinnedBar_->fit(size());
}

void ChatRoomPage::drawSending() {
  const bool sending = state_->isSending();
  // The send button is disabled and greyed while a send runs; the log button does the same while a
  // log is being sent.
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
  // One line is the line spacing plus the document margin of 4 units on each side, plus the frame:
  // with a spacing of 20, 4 units as 4 pixels and no frame, that is 28.
  const int oneLine = QFontMetrics(input_->font()).lineSpacing() + 2 * S::px(4) + frame;
  // The text width follows the viewport, so the document's height reflects wrapping at the current
  // width.
  input_->document()->setTextWidth(input_->viewport()->width());
  const int wanted = static_cast<int>(std::ceil(input_->document()->size().height())) + frame;
  // max keeps the upper bound at least one line, since clamp needs its low bound to be no greater
  // than its high bound.
  const int height = std::clamp(wanted, oneLine, std::max(oneLine, S::px(kInputMaxHeight)));
  if (input_->height() != height) input_->setFixedHeight(height);
  // The scroll bar shows only when the text is taller than the allowed height.
  input_->setVerticalScrollBarPolicy(wanted > height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// ---- The keyboard focus

void ChatRoomPage::returnFocusSoon() {
  // focusPending_ folds several requests made in one turn into one.
  if (std::exchange(focusPending_, true)) return;
  // A turn later: a sheet's choice, a dialog's answer and a button's own
  // press have run by then, and may have opened something that keeps it.
  QPointer<ChatRoomPage> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        self->focusPending_ = false;
        // No focus is taken when the page is finished or hidden, lies under another page, or lies
        // under a modal overlay.
        if (self->finished_ || !self->isVisible()) return;
        PageStack* stack = PageStack::of(self);
        if (stack && stack->top() != self) return;
        const OverlayHost* host = OverlayHost::of(self);
        if (host && host->topModalOverlay()) return;
        self->input_->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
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
    // Each row keeps a copy of the message and the action kind, so the choice runs on that
    // message.
    row.onChosen = [self, kind = action.kind, message] {
      if (self) self->state_->runAction(kind, message);
    };
    rows.push_back(std::move(row));
  }
  if (ActionSheet* sheet = showActionSheet(std::move(rows), OverlayHost::of(this), QStringLiteral("chatMessageActions"))) {
    // When the sheet closes, whatever the choice, the focus returns to the input a turn later.
    connect(sheet, &ActionSheet::closed, this, [this] { returnFocusSoon(); });
  }
}

void ChatRoomPage::showUserActions(const QString& userId, std::vector<UserAction> actions) {
  std::vector<ActionSheetRow> rows;
  QPointer<ChatRoomPage> self(this);
  for (const UserAction& action : actions) {
    ActionSheetRow row;
    row.icon = action.icon;
    row.text = Localization::tr(action.textKey);
    row.objectName = action.objectName;
    // Only actions marked as accented get the accent colour on their icon.
    if (action.accent) row.iconColour = theme::kAccent;
    row.onChosen = [self, kind = action.kind, userId] {
      if (self) self->state_->runUserAction(kind, userId);
    };
    rows.push_back(std::move(row));
  }
  if (ActionSheet* sheet = showActionSheet(std::move(rows), OverlayHost::of(this), QStringLiteral("chatUserActions"))) {
    connect(sheet, &ActionSheet::closed, this, [this] { returnFocusSoon(); });
  }
}

void ChatRoomPage::confirm(const ConfirmRequest& request, std::function<void(bool)> answered) {
  // One answer, whichever way the dialog goes: a button, or closing it
  // (which counts as no). A button's action runs just after the dialog has
  // closed, so the no for closing waits a turn of the loop.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answered));
  const auto answer = [pending](bool yes) {
    // exchange empties the shared callback, so only the first of a button and the close answers.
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
    // A dialog that did not show counts as no, answered at once.
    answer(false);
    return;
  }
  QPointer<ChatRoomPage> self(this);
  // The dialog is the connection's context, so the connection ends with it.
  connect(dialog, &AppDialog::closed, dialog, [answer, self] {
    // Queued on qApp so a button's answer, which runs just after the close, comes first; the late
    // no then finds the callback empty.
    QMetaObject::invokeMethod(qApp, [answer] { answer(false); }, Qt::QueuedConnection);
    if (self) self->returnFocusSoon();
  });
}

}  // namespace app::chat
