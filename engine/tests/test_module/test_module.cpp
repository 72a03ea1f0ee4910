// A scripted application module for the engine's tests. It fills the root
// view, answers calls on "engine.test/module", calls back the test on
// "engine.test/host", and keeps a log of what happened to it that the test
// reads through engine_test_module_log().
#include <QLabel>
#include <QPaintEvent>
#include <memory>
#include <string>

#include "engine/app_context.h"
#include "engine/method_channel.h"
#include "engine/qt_value.h"

namespace {

std::string& eventLog() {
  static std::string log;
  return log;
}

void record(const std::string& event) {
  if (!eventLog().empty()) eventLog() += ' ';
  eventLog() += event;
}

class PaintProbe final : public QLabel {
 public:
  explicit PaintProbe(QWidget* parent) : QLabel(QStringLiteral("test module"), parent) {
    setObjectName(QStringLiteral("testModuleContent"));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!painted_) record("painted");
    painted_ = true;
    QLabel::paintEvent(event);
  }

 private:
  bool painted_ = false;
};

struct Module {
  engine::AppContext* context;
  engine::MethodChannel moduleChannel;
  engine::MethodChannel hostChannel;
  explicit Module(engine::AppContext* c)
      : context(c), moduleChannel(c->messenger(), "engine.test/module"), hostChannel(c->messenger(), "engine.test/host") {}
};

std::unique_ptr<Module>& module() {
  static std::unique_ptr<Module> m;
  return m;
}

// Module to host and back: asks the host and answers with what it said.
QCoro::Task<engine::MethodResult> askHost(engine::Value arguments) {
  const engine::MethodResult answer = co_await module()->hostChannel.invokeMethod("hello", std::move(arguments));
  if (!answer.isSuccess()) co_return engine::MethodResult::error("host-failed", engine::toDebugString(answer));
  engine::Map reply;
  reply.insertOrAssign("host said", answer.value());
  co_return engine::MethodResult::success(std::move(reply));
}

QCoro::Task<engine::MethodResult> handle(engine::MethodCall call) {
  if (call.method == "echo") co_return engine::MethodResult::success(call.arguments);
  if (call.method == "context") {
    engine::List arguments;
    for (const QString& a : module()->context->entryArguments()) arguments.push_back(engine::fromQString(a));
    engine::Map context;
    context.insertOrAssign("assets", engine::fromQString(module()->context->assetsPath()));
    context.insertOrAssign("arguments", std::move(arguments));
    co_return engine::MethodResult::success(std::move(context));
  }
  // Answered later, after the host has answered the module.
  if (call.method == "askHost") co_return co_await askHost(std::move(call.arguments));
  co_return engine::MethodResult::notImplemented();
}

}  // namespace

extern "C" const char* engine_test_module_log() { return eventLog().c_str(); }

extern "C" void tolvo_app_entry(engine::AppContext* context) {
  eventLog().clear();
  record("entry");
  module() = std::make_unique<Module>(context);
  new PaintProbe(context->rootView());

  context->addLifecycleListener([](engine::AppLifecycleState state) { record(engine::toString(state)); });

  module()->moduleChannel.setAsyncMethodCallHandler(handle);
}
