#pragma once
// The bar at the top of the chat's full pages: a close button and the title,
// optionally a divider beneath and actions at the right end.
#include <QString>
#include <functional>

class QWidget;

namespace app::chat::internal {

struct ChatAppBarOptions {
  // The title's object name; empty: the bar's name and "Title".
  QString titleName;
  // The title cut with an ellipsis (an ElidedLabel) rather than clipped (a
  // QLabel): for titles that come from outside, such as a room's name.
  bool elideTitle = false;
  // A white bar with a one-pixel line beneath, for pages whose content
  // scrolls under it.
  bool divider = false;
};

// Named `objectName`, its button `closeName`, its title `objectName + "Title"`.
// `close` runs on a click of the button; Esc is the page's own business.
QWidget* chatAppBar(QWidget* parent, const QString& objectName, const QString& closeName, const QString& title,
                    std::function<void()> close, const ChatAppBarOptions& options = {});

// Adds an action button at the bar's right end, after those added before.
void addChatAppBarAction(QWidget* bar, QWidget* action);

}  // namespace app::chat::internal
