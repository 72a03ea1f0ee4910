// The room page's list: the highlight's fade, the scrolls in pixels from the
// newest end, the after-frame callbacks and the presses on the rows.
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListView>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "app/pages/chat/chat_message_model.h"
#include "app/pages/chat/chat_message_row.h"
#include "app/pages/chat/chat_room_page.h"
#include "app/src/localization.h"
#include "app/ui/context_menu.h"
#include "app/ui/fade_animation.h"
#include "app/ui/overlay_host.h"
#include "app/ui/press_recognizer.h"
#include "app/ui/scroll_animation.h"
#include "app/ui/spinner.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Rows this far (units) outside the viewport count as built, as a list keeps
// a margin of rows ready beside what it shows.
constexpr double kCacheExtent = 250;

}  // namespace

// ---- The highlight's fade

qreal ChatRoomPage::highlightLevel(std::int64_t messageId) const {
  const qreal settled = state_->highlightedMessageId() == messageId ? 1.0 : 0.0;
  return fades_ ? fades_->level(messageId, settled) : settled;
}

void ChatRoomPage::onHighlightChanged(std::optional<std::int64_t> previous) {
  if (!fades_) return;
  const std::optional<std::int64_t> current = state_->highlightedMessageId();
  // A fade starts from where the row is drawn now: a new highlight from
  // nothing, a cleared one from full, either from the middle of a fade.
  if (previous && previous != current) fades_->fadeOut(*previous);
  if (current) fades_->fadeIn(*current);
}

void ChatRoomPage::updateRows(const std::vector<std::int64_t>& messageIds) {
  for (std::int64_t id : messageIds) {
    const int row = model_->rowOfMessage(id);
    if (row >= 0) list_->viewport()->update(list_->visualRect(model_->index(row)));
  }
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

void ChatRoomPage::relayOutRows(const std::vector<std::int64_t>& messageIds) {
  // The anchor is the first row that starts in view (or the one covering
  // its top): rows above it may grow and rows below it move, it stays put.
  // At the newest end the list keeps to it, as it does for a new message;
  // an animated scroll has its own target.
  std::optional<std::pair<std::int64_t, int>> anchor;
  if (offset_ > 0 && !scroll_->isRunning()) {
    const QRect area = list_->viewport()->rect();
    for (int y = area.top(); y <= area.bottom();) {
      const QModelIndex index = list_->indexAt(QPoint(area.left() + 1, y));
      const ChatMessageItem* message = model_->messageOfRow(index.row());
      if (!index.isValid() || !message) break;
      const QRect rect = list_->visualRect(index);
      if (!anchor || rect.top() >= area.top()) anchor = {message->messageid(), rect.top()};
      if (rect.top() >= area.top()) break;
      y = std::max(y + 1, rect.bottom() + 1);
    }
  }
  for (std::int64_t id : messageIds) delegate_->invalidate(id);
  // Now, not at the view's next turn: the anchor is measured against this layout.
  list_->doItemsLayout();
  if (anchor) {
    const int row = model_->rowOfMessage(anchor->first);
    if (row >= 0) {
      const int moved = list_->visualRect(model_->index(row)).top() - anchor->second;
      QScrollBar* bar = list_->verticalScrollBar();
      if (moved != 0) bar->setValue(std::clamp(bar->value() + moved, 0, bar->maximum()));
    }
  }
  list_->viewport()->update();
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


bool ChatRoomPage::isAnimatingScroll() const { return scroll_->isRunning(); }

void ChatRoomPage::stopScrollAnimation() { scroll_->stop(); }

void ChatRoomPage::animateOffset(int target, std::chrono::milliseconds span, std::function<void()> done) {
  // A newer scroll takes over; what waited for the older one is dropped.
  scroll_->start(scrollOffset(), std::max(0, target), span,
                 [this](int at) {
                   QScrollBar* bar = list_->verticalScrollBar();
                   bar->setValue(bar->maximum() - std::clamp(at, 0, bar->maximum()));
                 },
                 std::move(done));
}

bool ChatRoomPage::isBuilt(std::int64_t messageId) const {
  if (!list_->isVisible()) return false;
  const int row = model_->rowOfMessage(messageId);
  if (row < 0) return false;
  const QRect rect = list_->visualRect(model_->index(row));
  const int margin = S::px(kCacheExtent);
  return rect.intersects(list_->viewport()->rect().adjusted(0, -margin, 0, margin));
}

std::optional<int> ChatRoomPage::centringOffset(std::int64_t messageId) const {
  const int row = model_->rowOfMessage(messageId);
  if (row < 0) return std::nullopt;
  // The view's rect of the row, whatever the heights of the rows between:
  // asking for it lays the list out first when a layout is still due.
  const QRect rect = list_->visualRect(model_->index(row));
  const QScrollBar* bar = list_->verticalScrollBar();
  const int value = std::clamp(bar->value() + rect.center().y() - list_->viewport()->height() / 2, 0, bar->maximum());
  return bar->maximum() - value;
}

void ChatRoomPage::centre(std::int64_t messageId, std::chrono::milliseconds span, std::function<void()> done) {
  const std::optional<int> offset = centringOffset(messageId);
  if (!offset) {
    if (done) done();
    return;
  }
  animateOffset(*offset, span, std::move(done));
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
  // A spinner in this frame turns; with none in view nothing moves, however
  // many fetches still run (a fetch that never ends would repaint forever).
  if (!delegate_->takeSpinnerDrawn()) {
    mediaTimer_.reset();
  } else if (!mediaTimer_) {
    mediaTimer_ = kit::clock().periodic(DotSpinner::kCycle / DotSpinner::kDots, [this] { list_->viewport()->update(); });
  }
  // Run once the frame being painted is done.
  if (!afterFrame_.empty()) runAfterFrameCallbacksSoon();
}

// ---- Keys and presses

bool ChatRoomPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (isSendKey(key->type(), key->key(), key->modifiers(), key->isAutoRepeat())) {
      state_->sendTextMessage();
      return true;
    }
    // The copy key copies a message's selected text unless the input has a selection of its own.
    if (key->matches(QKeySequence::Copy) && !input_->textCursor().hasSelection()) {
      copySelection();
      return true;
    }
  } else if (watched == list_->viewport() && event->type() == QEvent::Wheel) {
    // The user's own scroll takes over from an animation.
    stopScrollAnimation();
  }
  return QWidget::eventFilter(watched, event);
}

void ChatRoomPage::copySelection() {
  // Not while a dialog or a sheet above the room has the keys.
  const OverlayHost* host = OverlayHost::of(this);
  if (host && host->topModalOverlay()) return;
  // The input copies its own selection itself, before any shortcut.
  if (delegate_->hasSelection()) QGuiApplication::clipboard()->setText(delegate_->selectedText());
}

bool ChatRoomPage::offerCopy(QPoint pos) {
  const QModelIndex index = list_->indexAt(pos);
  const ChatMessageItem* message = model_->messageOfRow(index.row());
  if (!index.isValid() || !message) return false;
  const QRect rect = list_->visualRect(index);
  if (!delegate_->isOverSelection(*message, rect.width(), pos - rect.topLeft())) return false;
  OverlayHost* host = OverlayHost::of(this);
  if (!host) return false;
  QPointer<ChatRoomPage> self(this);
  std::vector<ContextMenuItem> items;
  items.push_back({app::tr("chat_copy"), QStringLiteral("chatCopySelection"), [self] {
                     if (self && self->delegate_->hasSelection()) {
                       QGuiApplication::clipboard()->setText(self->delegate_->selectedText());
                     }
                   }});
  if (ContextMenu* menu = showContextMenu(std::move(items), list_->viewport()->mapTo(host, pos), host,
                                          QStringLiteral("chatCopyMenu"))) {
    connect(menu, &ContextMenu::closed, this, [this] { returnFocusSoon(); });
  }
  return true;
}

void ChatRoomPage::installGestures() {
  PressHandlers handlers;
  handlers.hit = [this](QPoint pos) -> std::optional<PressTarget> {
    const QModelIndex index = list_->indexAt(pos);
    const ChatMessageItem* message = model_->messageOfRow(index.row());
    if (!index.isValid() || !message) return std::nullopt;
    const QRect rect = list_->visualRect(index);
    const RowHit hit = delegate_->hitTest(*message, rect.width(), pos - rect.topLeft());
    const bool holds = hit == RowHit::Column || hit == RowHit::Content || hit == RowHit::Quote;
    return PressTarget{message->messageid(), static_cast<int>(hit), holds};
  };
  handlers.rightClicked = [this](QPoint pos) { return offerCopy(pos); };
  handlers.longPressed = [this](const PressTarget& target, QPoint) {
    const int at = state_->indexOf(target.key);
    if (at < 0) return;
    // A copy: the sheet outlives a reload of the list.
    const ChatMessageItem message = state_->messages()[static_cast<std::size_t>(at)];
    state_->showMessageActions(message);
  };
  handlers.tapped = [this](const PressTarget& target, QPoint) {
    const int at = state_->indexOf(target.key);
    if (at < 0) return;
    const ChatMessageItem message = state_->messages()[static_cast<std::size_t>(at)];
    switch (static_cast<RowHit>(target.part)) {
      case RowHit::Avatar:
        if (delegate_->avatarActs(message)) state_->onAvatarTapped(message);
        break;
      case RowHit::Quote:
        state_->scrollToMessage(message.replytomsgid());
        break;
      case RowHit::Content:
        state_->onContentTapped(message);
        break;
      case RowHit::Column:
      case RowHit::None:
        break;
    }
  };
  handlers.doubleTapped = [this](const PressTarget& target, QPoint) {
    if (static_cast<RowHit>(target.part) != RowHit::Content) return;
    const int at = state_->indexOf(target.key);
    if (at < 0) return;
    state_->onContentDoubleTapped(ChatMessageItem(state_->messages()[static_cast<std::size_t>(at)]));
  };
  // A press anywhere on the list ends a selection; a drag from a text may start another.
  handlers.pressed = [this](const std::optional<PressTarget>&, QPoint) {
    if (!delegate_->selection().isActive()) return;
    delegate_->clearSelection();
    list_->viewport()->update();
  };
  handlers.dragged = [this](const std::optional<PressTarget>& pressedOn, QPoint from, QPoint to, bool) {
    if (!pressedOn) return;
    // The selection's row, wherever the list has moved it since the press.
    const int row = model_->rowOfMessage(pressedOn->key);
    const ChatMessageItem* message = model_->messageOfRow(row);
    if (!message) return;
    const QRect rect = list_->visualRect(model_->index(row));
    if (!delegate_->selection().isActive()) {
      if (!delegate_->beginSelection(*message, rect.width(), from - rect.topLeft())) return;
      // One selection in the room at a time: the newest.
      QTextCursor cursor = input_->textCursor();
      if (cursor.hasSelection()) {
        cursor.clearSelection();
        input_->setTextCursor(cursor);
      }
    }
    delegate_->extendSelection(*message, rect.width(), to - rect.topLeft());
    list_->viewport()->update();
  };
  presses_ = new PressRecognizer(list_->viewport(), std::move(handlers));
}

}  // namespace app::chat
