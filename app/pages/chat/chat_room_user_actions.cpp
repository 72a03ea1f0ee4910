// ChatRoomState: an administrator's actions on the user behind a tapped
// avatar: the profile with the user's devices, and moving the user's
// messages of the group room into the user's private room.
#include <exception>
#include <optional>
#include <utility>

#include "app/pages/chat/chat_common.h"
#include "app/pages/chat/chat_room_state.h"
#include "app/src/localization.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/log.h"

namespace app::chat {
namespace {

// Tag under which this file's warnings are logged.
const QString kTag = QStringLiteral("Chat");

kit::TolvoApi& api() { return kit::TolvoApi::instance(); }

}  // namespace

// Builds the list shown in the user action sheet: viewing the profile always comes first, and the
// transfer to the private room is added only when the room type is exactly "group". For example,
// "group" gives two entries and "private" gives only the profile entry.
std::vector<UserAction> userActionsFor(const QString& roomType) {
  using Kind = UserAction::Kind;
  std::vector<UserAction> actions;
  actions.push_back({Kind::viewProfile, QStringLiteral("chat_viewProfile"), QStringLiteral("person"), false,
                     QStringLiteral("chatUserActionProfile")});
  if (roomType == u"group") {
    actions.push_back({Kind::transferToPrivate, QStringLiteral("chat_transferToPrivate"), QStringLiteral("inbox"), true,
                       QStringLiteral("chatUserActionTransfer")});
  }
  return actions;
}

// Does nothing unless the room is open, the viewer is an administrator and a sheet hook is set;
// the sheet's entries depend on the current room type.
void ChatRoomState::showUserActions(const QString& userId) {
  if (!isOpen() || !viewerIsAdmin() || !hooks_.showUserActions) return;
  hooks_.showUserActions(userId, userActionsFor(roomType_));
}

// The open and admin checks are repeated here because the choice arrives from the sheet some time
// after it was shown.
void ChatRoomState::runUserAction(UserAction::Kind kind, const QString& userId) {
  if (!isOpen() || !viewerIsAdmin()) return;
  switch (kind) {
    case UserAction::Kind::viewProfile:
      showUserInfo(userId);
      break;
    case UserAction::Kind::transferToPrivate:
      // The sheet offers it only in the group room; a private room is the user's own already.
      if (roomType_ == u"group") confirmTransferToPrivate(userId);
      break;
  }
}

// The fetch runs detached, so this returns at once. The QPointer lets the coroutine notice that
// this state object was destroyed while it waited.
void ChatRoomState::showUserInfo(const QString& userId) {
  if (!isOpen()) return;
  kit::detached(fetchUserInfo(QPointer<ChatRoomState>(this), userId));
}

// Takes the user id by value so it stays valid across the await. Any exception from the request is
// turned into text rather than escaping the detached task. The failure is logged and shown with
// its error text; a reply opens the detail page through openUserDetail.
QCoro::Task<void> ChatRoomState::fetchUserInfo(QPointer<ChatRoomState> self, QString userId) {
  ChatUserInfoResponse info;
  std::optional<QString> failure;
  try {
    QCoro::Task<ChatUserInfoResponse> fetching = api().chatGetUserInfo(userId);
    info = co_await std::move(fetching);
  } catch (...) {
    failure = QString::fromUtf8(engine::describe(std::current_exception()));
  }
  // After resuming, the state may be gone or its room closed; in that case nothing is shown at
  // all, failure included.
  if (!self || !self->isOpen()) co_return;
  if (failure) {
    kit::Logger::w(QStringLiteral("获取用户信息失败: ") + *failure, kTag);
    if (self->hooks_.showMessage) {
      self->hooks_.showMessage(
          Localization::tr(QStringLiteral("chat_getUserInfoFailed"), QVariantMap{{QStringLiteral("error"), *failure}}));
    }
    co_return;
  }
  if (self->hooks_.openUserDetail) self->hooks_.openUserDetail(info);
}

// Builds the confirmation dialog and hands the answer to a callback. The callback captures a
// QPointer and a copy of the user id, and it reads roomId_ only when the user confirms. Without a
// confirm hook the transfer never starts.
void ChatRoomState::confirmTransferToPrivate(const QString& userId) {
  if (!isOpen() || !hooks_.confirm) return;
  ConfirmRequest ask;
  ask.objectName = QStringLiteral("chatTransferDialog");
  ask.title = app::tr("chat_transferToPrivate");
  ask.body = Localization::tr(QStringLiteral("chat_transferConfirm"), QVariantMap{{QStringLiteral("user"), userId}});
  ask.noText = app::tr("cancel");
  ask.yesText = app::tr("chat_transferConfirmBtn");
  ask.noObjectName = QStringLiteral("chatTransferCancel");
  ask.yesObjectName = QStringLiteral("chatTransferConfirm");
  QPointer<ChatRoomState> self(this);
  hooks_.confirm(ask, [self, userId](bool yes) {
    // A "no", a destroyed state or a closed room all drop the request.
    if (!yes || !self || !self->isOpen()) return;
    kit::detached(transferToPrivate(self, self->roomId_, userId));
  });
}

// Shows a progress overlay while the service moves the user's messages. An exception leaves the
// answer empty, so it takes the same path as a refused reply. On success it reports the moved
// message count and may open the private room that the reply names.
QCoro::Task<void> ChatRoomState::transferToPrivate(QPointer<ChatRoomState> self, std::int64_t roomId, QString userId) {
  ProgressOverlayHandle hud;
  if (self->hooks_.openProgressOverlay) hud = self->hooks_.openProgressOverlay(app::tr("chat_transferring"), -1);
  std::optional<ChatTransferToPrivateResponse> answer;
  try {
    QCoro::Task<ChatTransferToPrivateResponse> moving = api().chatTransferToPrivate(roomId, userId);
    answer = co_await std::move(moving);
  } catch (...) {
    kit::Logger::w(QStringLiteral("转私聊失败: ") + QString::fromUtf8(engine::describe(std::current_exception())), kTag);
  }
  // The overlay is closed before the liveness check, so it is closed even when the room has gone.
  hud.close();
  if (!self || !self->isOpen()) co_return;
  // A refusal and a failed call read the same to the user, without the error text.
  if (!answer || !answer->success()) {
    if (self->hooks_.showMessage) self->hooks_.showMessage(app::tr("chat_transferFailed"));
    co_return;
  }
  if (self->hooks_.showNotice) {
    self->hooks_.showNotice(Localization::tr(
        QStringLiteral("chat_transferSuccess"),
        QVariantMap{{QStringLiteral("count"), QString::number(answer->transferredcount())}}));
  }
  // The private room opens only when the reply carries one. Its title falls back to the user id
  // when the room's name is empty.
  if (answer->has_privateroom() && self->hooks_.openRoom) {
    const ChatRoom& room = answer->privateroom();
    const QString title = room.name().empty() ? userId : fromWire(room.name());
    self->hooks_.openRoom(room.roomid(), title, QStringLiteral("private"), self->registration_);
  }
}

}  // namespace app::chat
