/*
 * Checks a typed user id locally, then runs the registration request as a detached coroutine and
 * reports changes through redrawRequested. A reply only has an effect if the state still exists
 * and is not closed. A failure clears the submitting flag and sets a localized error; a success
 * passes the response to the onRegistered callback.
 */
#include "app/pages/chat/chat_register_state.h"

#include <exception>
#include <optional>
#include <utility>

#include "app/src/localization.h"
#include "engine/errors.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"

namespace app::chat {

UserIdCheck checkUserId(const QString& typed) {
  UserIdCheck check{typed.trimmed(), {}};
  if (check.userId.isEmpty()) {
    check.errorKey = QStringLiteral("chat_errorEmptyUserId");
  } else if (check.userId.size() < kMinUserIdLength || check.userId.size() > kMaxUserIdLength) {
    check.errorKey = QStringLiteral("chat_errorUserIdLength");
  }
  return check;
}

ChatRegisterState::ChatRegisterState(Registered onRegistered, QObject* parent)
    : QObject(parent), onRegistered_(std::move(onRegistered)) {}

ChatRegisterState::~ChatRegisterState() { close(); }

void ChatRegisterState::close() {
  closed_ = true;
  onRegistered_ = {};
}

void ChatRegisterState::submit(const QString& typed) {
  if (closed_ || isSubmitting_) return;
  const UserIdCheck check = checkUserId(typed);
  if (!check.errorKey.isEmpty()) {
    errorText_ = Localization::tr(check.errorKey);
    emit redrawRequested();
    return;
  }
  isSubmitting_ = true;
  errorText_.clear();
  emit redrawRequested();
  // The coroutine gets a QPointer instead of `this`, because the page and its state can be
  // destroyed while the request is still awaited.
  kit::detached(registerId(QPointer<ChatRegisterState>(this), check.userId));
}

QCoro::Task<void> ChatRegisterState::registerId(QPointer<ChatRegisterState> self, QString userId) {
  std::optional<ChatRegisterResponse> reply;
  std::exception_ptr failure;
  try {
    auto registering = kit::TolvoApi::instance().chatRegister(std::move(userId));
    reply = co_await std::move(registering);
  } catch (...) {
    failure = std::current_exception();
  }
  // This check comes after the await: a destroyed or closed state ignores both success and
  // failure.
  if (!self || self->closed_) co_return;
  if (failure) {
    self->isSubmitting_ = false;
    self->errorText_ =
        Localization::tr(QStringLiteral("chat_registrationFailed"),
                         QVariantMap{{QStringLiteral("error"), QString::fromUtf8(engine::describe(failure))}});
    emit self->redrawRequested();
    co_return;
  }
  // Stays submitting: the chat home puts its registered view in this page's place.
  if (auto registered = self->onRegistered_) registered(*reply);
}

}  // namespace app::chat
