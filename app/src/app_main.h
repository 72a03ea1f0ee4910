#pragma once
#include <QString>
#include <QtGlobal>

namespace engine {
class AppContext;
}

namespace app {

// The module's entry: error handlers, localisation, the root screen.
void main(engine::AppContext& context);

namespace internal {
// The handler `main` installs for Qt's messages; callable from any thread.
void toolkitMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
}  // namespace internal

}  // namespace app
