// A scripted application module for the host's tests. It talks to the host
// only over the real channels, as the application does:
// - "host.test/script" lets a test make it call any host method ("call",
//   {channel, method, arguments}) and read back the tray actions it received
//   ("trayActions"); "answerTrayExit" (bool) makes it answer the tray's exit
//   with the window-control exitApp, as the application does.
// - Run by the program (TOLVO_TEST_EVENTS set), it appends what happens to it
//   to that file, and TOLVO_TEST_SCRIPT ("hide-when-shown",
//   "exit-when-shown") makes it act once the window is shown; with
//   "record-exit-hooks" in it, it also adds an exit hook that records whether
//   the Qt application still exists when the hooks run.
#include <QApplication>
#include <QLabel>
#include <QString>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "engine/app_context.h"
#include "engine/errors.h"
#include "engine/method_channel.h"
#include "engine/platform.h"
#include "engine/qt_value.h"

namespace {

using engine::Value;

struct Module {
  explicit Module(engine::AppContext* c)
      : context(c),
        script(c->messenger(), "host.test/script"),
        trayActions(c->messenger(), "com.tolvovpn.app/tray_actions"),
        windowControl(c->messenger(), "com.tolvovpn.app/window_control") {}
  engine::AppContext* context;
  engine::MethodChannel script;
  engine::MethodChannel trayActions;
  engine::MethodChannel windowControl;
  engine::List receivedTrayActions;
  bool answerTrayExit = false;
  bool acted = false;
};

std::unique_ptr<Module>& module() {
  static std::unique_ptr<Module> m;
  return m;
}

void event(const std::string& line) {
  const QByteArray file = qgetenv("TOLVO_TEST_EVENTS");
  if (file.isEmpty()) return;
  std::ofstream(file.toStdString(), std::ios::app) << line << '\n';
}

Value describe(const engine::MethodResult& result) {
  if (result.isSuccess()) return engine::Map{{"kind", "success"}, {"value", result.value()}};
  if (result.isError()) {
    return engine::Map{{"kind", "error"},
                       {"code", result.error().code},
                       {"message", result.error().message},
                       {"details", result.error().details}};
  }
  return engine::Map{{"kind", "notImplemented"}};
}

QCoro::Task<engine::MethodResult> call(engine::MethodCall request) {
  const engine::Map* args = request.arguments.get_if<engine::Map>();
  const Value* channel = args ? args->find("channel") : nullptr;
  const Value* method = args ? args->find("method") : nullptr;
  if (!channel || !channel->isString() || !method || !method->isString()) {
    co_return engine::MethodResult::error("bad-script", "call needs channel and method");
  }
  // Plain locals: GCC 12 mishandles temporaries inside a co_await expression.
  const Value* given = args->find("arguments");
  Value arguments = given ? *given : Value();
  std::string name = method->asString();
  engine::MethodChannel target(module()->context->messenger(), channel->asString());
  engine::MethodResult result = co_await target.invokeMethod(std::move(name), std::move(arguments));
  co_return engine::MethodResult::success(describe(result));
}

// Started and left to run; a failure goes to the uncaught-error handler.
QCoro::Task<void> windowControl(std::string method) {
  try {
    co_await module()->windowControl.invokeMethod(std::move(method));
  } catch (...) {
    engine::reportUncaughtError(std::current_exception());
  }
}

QCoro::Task<engine::MethodResult> script(engine::MethodCall request) {
  if (request.method == "call") co_return co_await call(std::move(request));
  if (request.method == "trayActions") co_return engine::MethodResult::success(module()->receivedTrayActions);
  if (request.method == "answerTrayExit" && request.arguments.isBool()) {
    module()->answerTrayExit = request.arguments.asBool();
    co_return engine::MethodResult::success();
  }
  co_return engine::MethodResult::notImplemented();
}

void onLifecycle(engine::AppLifecycleState state) {
  event(std::string("lifecycle ") + engine::toString(state));
  const bool shown = state == engine::AppLifecycleState::resumed || state == engine::AppLifecycleState::inactive;
  if (!shown || module()->acted) return;
  const QString script = qEnvironmentVariable("TOLVO_TEST_SCRIPT");
  if (script.contains(QLatin1String("hide-when-shown"))) {
    module()->acted = true;
    windowControl("hide");
  } else if (script.contains(QLatin1String("exit-when-shown"))) {
    module()->acted = true;
    windowControl("exitApp");
  }
}

}  // namespace

extern "C" void tolvo_app_entry(engine::AppContext* context) {
  module() = std::make_unique<Module>(context);
  auto* label = new QLabel(QStringLiteral("澄序VPN"), context->rootView());
  label->setObjectName(QStringLiteral("scriptedAppContent"));

  std::string arguments;
  for (const QString& a : context->entryArguments()) arguments += ' ' + a.toStdString();
  event("entry" + arguments);
  std::printf("scripted app entry:%s\n", arguments.c_str());
  std::fflush(stdout);

  context->addLifecycleListener(onLifecycle);
  if (qEnvironmentVariable("TOLVO_TEST_SCRIPT").contains(QLatin1String("record-exit-hooks"))) {
    // Where a tray hook would remove its icon: that needs the application.
    engine::addExitHook([] {
      event(qobject_cast<QApplication*>(QCoreApplication::instance()) ? "exit hook with the application"
                                                                      : "exit hook without the application");
    });
  }

  module()->script.setAsyncMethodCallHandler(script);

  module()->trayActions.setMethodCallHandler([](const engine::MethodCall& action, engine::MethodReply reply) {
    module()->receivedTrayActions.push_back(action.method);
    event("tray " + action.method);
    if (action.method == "exitApp" && module()->answerTrayExit) windowControl("exitApp");
    reply.success();
  });
}
