#pragma once
// A chat room as a full page: the app bar with the room's title, the bar of
// pinned messages, the painted message list (newest at the bottom; only the
// rows in view are drawn), the reply bar and the input row. Its behaviour is
// ChatRoomState's; the page draws it, hands it the taps and keys (through the
// screen kit's press recogniser), and runs the scroll and highlight
// animations of the screen kit on the clock's steady time. The list's side
// is in chat_room_page_list.cpp, the bars in chat_room_bars.cpp.
#include <QDate>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TolvoAPI.pb.h"
#include "app/pages/chat/chat_room_state.h"
#include "app/ui/progress_overlay.h"
#include "kit/src/utils/clock.h"

class QLabel;
class QListView;
class QTextEdit;
class QStackedLayout;
class QVBoxLayout;

namespace app {
class FadeAnimation;
class IconButton;
class PressRecognizer;
class ScrollAnimation;
}  // namespace app

namespace app::chat {

class ChatMessageModel;
class MessageRowDelegate;
namespace internal {
class PinnedBar;
class ReplyBar;
}  // namespace internal

class ChatRoomPage : public QWidget {
  Q_OBJECT
 public:
  // `closed` runs once, when the page has left its page stack (or is destroyed).
  ChatRoomPage(std::int64_t roomId, const QString& title, const QString& roomType,
               const ChatRegisterResponse& registration, std::function<void()> closed = {}, QWidget* parent = nullptr);
  ~ChatRoomPage() override;

  ChatRoomState& state() { return *state_; }
  QListView* list() const { return list_; }
  ChatMessageModel* model() const { return model_; }
  MessageRowDelegate* rowDelegate() const { return delegate_; }
  QTextEdit* input() const { return input_; }

  // The list's distance (pixels) from its newest end, and its largest.
  int scrollOffset() const;
  int maxScrollOffset() const;
  // The highlight's drawn level for a message, 0 to 1.
  qreal highlightLevel(std::int64_t messageId) const;
  bool isAnimatingScroll() const;
  // Rows the list's last frame drew.
  int paintedRows() const { return paintedRows_; }
  // The presses on the list's rows.
  PressRecognizer* presses() const { return presses_; }
  // Pops the page, as its close button does.
  void close();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildAppBar(QVBoxLayout* column);
  void buildMessages(QVBoxLayout* column);
  void buildInputRow(QVBoxLayout* column);
  void installHooks();
  void installMediaHooks();
  void installGestures();
  void openImageViewer(const QString& mediaPath, const QString& thumbnailPath);
  void openVideoViewer(const QString& mediaPath);
  void openTextViewer(const ChatMessageItem& message);
  // Received media changed: draw the rows again. While a frame draws a
  // media spinner, the next one follows (it turns).
  void onMediaChanged();
  // A picture's size became known: the rows showing it take its shape.
  void onPictureSized(const QString& path);

  void drawEmpty();
  void drawPinnedBar();
  void drawSending();
  void growInput();
  void onHighlightChanged(std::optional<std::int64_t> previous);
  // Draws again the rows of these messages only.
  void updateRows(const std::vector<std::int64_t>& messageIds);
  // Once what took the keyboard (a sheet, a dialog, an overlay, a button)
  // is done, the input has it again, as the user was typing there.
  void returnFocusSoon();
  // Puts the selected text on the clipboard: the input's own selection when
  // the input has the focus and one, else the selection in a message.
  void copySelection();
  // A right click over a message's selected text: the menu with Copy.
  bool offerCopy(QPoint pos);

  // Scrolling, in pixels from the newest end.
  void keepOffset();
  // Lays these rows out again (their heights changed) while the row in view
  // keeps its place on screen; at the newest end the list stays there.
  void relayOutRows(const std::vector<std::int64_t>& messageIds);
  void onScrollValue();
  void animateOffset(int target, std::chrono::milliseconds span, std::function<void()> done);
  void stopScrollAnimation();
  bool isBuilt(std::int64_t messageId) const;
  // The offset (pixels from the newest end) that puts the row's centre at
  // the middle of the list, from the list's own geometry; nullopt when the
  // message has no row.
  std::optional<int> centringOffset(std::int64_t messageId) const;
  void centre(std::int64_t messageId, std::chrono::milliseconds span, std::function<void()> done);
  void afterNextFrame(std::function<void()> callback);
  // Queues the waiting after-frame callbacks for the next turn of the loop, once.
  void runAfterFrameCallbacksSoon();
  void listPainted();

  void showActions(const ChatMessageItem& message, std::vector<MessageAction> actions);
  void showUserActions(const QString& userId, std::vector<UserAction> actions);
  void confirm(const ConfirmRequest& request, std::function<void(bool)> answered);
  void finish();

  std::unique_ptr<ChatRoomState> state_;
  std::function<void()> closed_;
  bool finished_ = false;
  bool opened_ = false;

  internal::PinnedBar* pinnedBar_ = nullptr;
  QStackedLayout* messagesStack_ = nullptr;
  QLabel* empty_ = nullptr;
  QListView* list_ = nullptr;
  ChatMessageModel* model_ = nullptr;
  MessageRowDelegate* delegate_ = nullptr;
  internal::ReplyBar* replyBar_ = nullptr;
  IconButton* attach_ = nullptr;
  QTextEdit* input_ = nullptr;
  IconButton* send_ = nullptr;
  IconButton* sendLog_ = nullptr;
  bool syncingInput_ = false;
  bool focusPending_ = false;

  // The distance from the newest end that a change of the list keeps.
  int offset_ = 0;
  bool keepingOffset_ = false;
  int reportedOffset_ = 0;
  std::unique_ptr<ScrollAnimation> scroll_;
  std::unique_ptr<FadeAnimation> fades_;
  PressRecognizer* presses_ = nullptr;

  int paintedRows_ = 0;
  std::vector<std::function<void()>> afterFrame_;
  bool framePending_ = false;

  // Time texts name the day ("yesterday", a date): laid out again when it turns.
  std::unique_ptr<kit::Timer> dayTimer_;
  QDate shownDay_;

  std::unique_ptr<kit::Timer> mediaTimer_;
};

}  // namespace app::chat
