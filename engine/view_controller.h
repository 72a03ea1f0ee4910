#pragma once
// Runs the application module in a view: loads the module, hands it the
// messenger and a root view to fill, reports its first frame, follows the
// window for the lifecycle, and registers plugin libraries.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "engine/messenger.h"
#include "engine/plugin_registrar.h"

class QWidget;

namespace engine {

struct Project {
  QString assetsPath;
  QString modulePath;  // the application module, a shared library
  QStringList entryArguments;
};

namespace internal {
class ViewControllerImpl;
}

class ViewController {
 public:
  explicit ViewController(Project project, QWidget* parent = nullptr);
  // Tears the view down, which tells the application "detached".
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The widget to embed; its top-level window drives the lifecycle. Null once
  // torn down.
  QWidget* view() const;
  // The host's and the plugins' end of the application's messenger.
  BinaryMessenger& messenger();
  const Project& project() const;

  // Loads the module and runs its entry function once. False (with
  // errorString()) when the module, its entry or the entry itself fails; the
  // library stays loaded for the life of the process either way.
  bool run();
  QString errorString() const;

  // Called once, on the event loop, after the view has been drawn for the
  // first time following run(); set later, it is called in the next step.
  // The frame is drawn even while the window is still hidden, so the host can
  // show the window with content in it.
  void setFirstFrameCallback(std::function<void()> callback);

  // One registrar per name, owned by the controller.
  PluginRegistrar* registrarForPlugin(const QString& name);
  // Loads the library and calls its <pluginName>RegisterWithRegistrar.
  bool registerPluginLibrary(const QString& libraryPath, const QString& pluginName);

  // Tells the application "detached" (once) and deletes the view. Also
  // happens when the view is deleted by its parent, and in the destructor.
  void shutdown();

 private:
  std::unique_ptr<internal::ViewControllerImpl> impl_;
};

}  // namespace engine
