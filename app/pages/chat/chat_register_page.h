#pragma once
// The registration page: a welcome, the user-id input, an error box and the
// confirm button, scrolling when the window is short. ChatRegisterState
// decides; the page draws it. The chat home shows it in place of its body.
// The input has the focus when the page first shows.
#include <QWidget>
#include <memory>

#include "app/pages/chat/chat_register_state.h"

class QLineEdit;
class QPushButton;

namespace app {
class DotSpinner;
class NoticeBox;
}  // namespace app

namespace app::chat {

class ChatRegisterPage : public QWidget {
  Q_OBJECT
 public:
  explicit ChatRegisterPage(ChatRegisterState::Registered onRegistered, QWidget* parent = nullptr);
  ~ChatRegisterPage() override;

  ChatRegisterState& state() { return *state_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void draw();
  void closePage();

  std::unique_ptr<ChatRegisterState> state_;
  QLineEdit* input_ = nullptr;
  NoticeBox* error_ = nullptr;
  QPushButton* confirm_ = nullptr;
  DotSpinner* spinner_ = nullptr;
  bool opened_ = false;
};

}  // namespace app::chat
