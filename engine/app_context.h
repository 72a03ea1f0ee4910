#pragma once
// What the engine hands the application module's entry function.
//
// The module exports
//   extern "C" void tolvo_app_entry(engine::AppContext* context);
// The context lives as long as the view controller that ran the module.
#include <QString>
#include <QStringList>
#include <functional>

#include "engine/lifecycle.h"
#include "engine/messenger.h"

class QWidget;

namespace engine {

inline constexpr char kAppEntrySymbol[] = "tolvo_app_entry";

class AppContext {
 public:
  virtual ~AppContext() = default;

  virtual BinaryMessenger& messenger() = 0;
  // The application fills it: a container without a layout that sizes each
  // direct child to its own size.
  virtual QWidget* rootView() = 0;

  // Returns an id for removeLifecycleListener. A listener that throws reports
  // to the uncaught-error handler; the others still run.
  virtual int addLifecycleListener(std::function<void(AppLifecycleState)> listener) = 0;
  virtual void removeLifecycleListener(int id) = 0;

  virtual QString assetsPath() const = 0;
  virtual QStringList entryArguments() const = 0;
};

using AppEntryFunction = void (*)(AppContext*);

}  // namespace engine
