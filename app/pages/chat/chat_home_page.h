#pragma once
// The support chat's home: while the registration check runs a spinner, a
// notice when it failed, the registration page for a device that is not
// registered, else the profile card above a scrolling column of the group
// tile and either the private rooms (administrators) or the private-chat
// entry. ChatHomeState decides; the page draws it and hands it the taps. The
// column is a list view over ChatHomeModel, painted by ChatHomeRowDelegate,
// so thousands of rooms cost what the rows in view cost.
#include <QWidget>
#include <functional>
#include <memory>

#include "app/pages/chat/chat_home_model.h"
#include "app/pages/chat/chat_home_state.h"

class QLabel;
class QListView;
class QStackedWidget;

namespace app {
class ElidedLabel;
}

namespace app::chat {

class ChatHomeModel;
class ChatHomeRowDelegate;
class ChatRegisterPage;

class ChatHomePage : public QWidget {
  Q_OBJECT
 public:
  // `closed` runs once, when the page has been closed.
  explicit ChatHomePage(std::function<void()> closed = {}, QWidget* parent = nullptr);
  ~ChatHomePage() override;

  ChatHomeState& state() { return *state_; }
  // Which body shows: "loading", "failed", "register" or "registered".
  QString shownBody() const;
  // The registered view's column of rooms.
  QListView* roomList() const { return list_; }
  ChatHomeModel* model() const { return model_; }
  ChatHomeRowDelegate* rowDelegate() const { return delegate_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* buildLoading();
  QWidget* buildFailed();
  QWidget* buildRegistered();
  void draw();
  void drawRegistered();
  void closePage();
  void tapRow(int row);

  std::unique_ptr<ChatHomeState> state_;
  std::function<void()> closed_;
  bool opened_ = false;

  QWidget* appBar_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QWidget* loading_ = nullptr;
  QWidget* failed_ = nullptr;
  ChatRegisterPage* register_ = nullptr;
  QWidget* registered_ = nullptr;
  QWidget* avatar_ = nullptr;  // the .cpp's Avatar
  ElidedLabel* userId_ = nullptr;
  QLabel* adminLabel_ = nullptr;
  QListView* list_ = nullptr;
  ChatHomeModel* model_ = nullptr;
  HomeRowCache rowCache_;
  ChatHomeRowDelegate* delegate_ = nullptr;
};

}  // namespace app::chat
