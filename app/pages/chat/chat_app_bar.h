#pragma once
// The bar at the top of the chat's full pages: a close button and the title.
#include <QString>
#include <functional>

class QWidget;

namespace app::chat::internal {

// Named `objectName`, its button `closeName`, its title `objectName + "Title"`.
// `close` runs on a click of the button; Esc is the page's own business.
QWidget* chatAppBar(QWidget* parent, const QString& objectName, const QString& closeName, const QString& title,
                    std::function<void()> close);

}  // namespace app::chat::internal
