#pragma once
// The registration page's behaviour, without widgets: the local check of the
// typed user id, the registration call and what the page shows meanwhile.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "TolvoAPI.pb.h"

namespace app::chat {

// Ids are 2 to 20 UTF-16 units after trimming.
inline constexpr int kMinUserIdLength = 2;
inline constexpr int kMaxUserIdLength = 20;

struct UserIdCheck {
  QString userId;    // trimmed; what would be sent
  QString errorKey;  // empty when the id may be sent
};
// Trims, then "chat_errorEmptyUserId" for nothing left, then
// "chat_errorUserIdLength" outside the length bounds.
UserIdCheck checkUserId(const QString& typed);

class ChatRegisterState : public QObject {
  Q_OBJECT
 public:
  using Registered = std::function<void(const ChatRegisterResponse&)>;

  explicit ChatRegisterState(Registered onRegistered, QObject* parent = nullptr);
  ~ChatRegisterState() override;

  // The confirm button's press. Ignored while a registration runs.
  void submit(const QString& typed);
  // Drops the callback; a reply that comes later changes nothing.
  void close();

  bool isSubmitting() const { return isSubmitting_; }
  // Shown under the input; empty for none.
  const QString& errorText() const { return errorText_; }

 signals:
  void redrawRequested();

 private:
  static QCoro::Task<void> registerId(QPointer<ChatRegisterState> self, QString userId);

  Registered onRegistered_;
  bool closed_ = false;
  bool isSubmitting_ = false;
  QString errorText_;
};

}  // namespace app::chat
