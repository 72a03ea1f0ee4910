#include "app/pages/chat/chat_navigation.h"

#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "app/ui/icon_button.h"
#include "app/ui/page_stack.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

namespace {

using S = WindowsScaler;

// The room page goes here: until it lands, an empty page that can only be closed.
class RoomPageStandIn : public QWidget {
 public:
  explicit RoomPageStandIn(std::function<void()> closed) : closed_(std::move(closed)) {
    setObjectName(QStringLiteral("chatRoomPage"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(S::px(8), S::px(8), S::px(8), S::px(8));
    auto* close = new IconButton(QStringLiteral("x-lg"), theme::kText, 22, {}, this);
    close->setObjectName(QStringLiteral("chatRoomPageClose"));
    close->setBoxUnits(40);
    connect(close, &QAbstractButton::clicked, this, [this] { closePage(); });
    PageStack::setCloseHandler(this, [this] { closePage(); });  // Esc
    column->addWidget(close, 0, Qt::AlignLeft | Qt::AlignTop);
    column->addStretch(1);
  }

 private:
  void closePage() {
    if (auto* stack = PageStack::of(this)) stack->popPage(this);
    if (auto closed = std::exchange(closed_, {})) closed();
  }

  std::function<void()> closed_;
};

}  // namespace

bool openChatRoom(QWidget* from, std::int64_t, const QString&, const QString&, const ChatRegisterResponse&,
                  std::function<void()> closed) {
  PageStack* stack = from ? PageStack::of(from) : nullptr;
  if (!stack) return false;
  stack->push(new RoomPageStandIn(std::move(closed)));
  return true;
}

}  // namespace app::chat
