/*
 * Hosts an application module inside a Qt widget. ViewControllerImpl creates the root EngineView,
 * loads the module library and calls its entry with itself as the AppContext; on the next
 * event-loop turn it renders one offscreen frame to report the first frame. An event filter on the
 * view's top-level window feeds show, hide, minimize and activation into a LifecycleTracker, whose
 * state changes go to registered listeners. Plugin libraries are resolved by a symbol built from
 * the plugin name and receive per-name registrars on the platform messenger. shutdown runs once,
 * either from the destructor or when the view dies with its host window.
 */
#include "engine/view_controller.h"

#include <QEvent>
#include <QImage>
#include <QLayout>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QWidget>
#include <algorithm>
#include <map>
#include <vector>

#include "engine/app_context.h"
#include "engine/errors.h"
#include "engine/lifecycle.h"

Q_LOGGING_CATEGORY(lcView, "tolvo.engine.view")

namespace engine {
namespace internal {
namespace {

// The root view: no layout, each direct child kept at the view's full size.
class EngineView final : public QWidget {
 public:
  explicit EngineView(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("engineView")); }

  // Called on resize and again just before the first frame is rendered.
  void fitChildren() {
    for (QObject* child : children()) fit(child);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    fitChildren();
  }

  bool event(QEvent* event) override {
    // ChildPolished arrives when a child widget gets polished after being added, so new children
    // are sized without waiting for a resize.
    if (event->type() == QEvent::ChildPolished) fit(static_cast<QChildEvent*>(event)->child());
    return QWidget::event(event);
  }

 private:
  void fit(QObject* child) {
    auto* widget = qobject_cast<QWidget*>(child);
    // Top-level children are skipped. Geometry is set only when it differs, to avoid needless
    // resize events.
    if (widget && !widget->isWindow() && widget->geometry() != rect()) widget->setGeometry(rect());
  }
};

}  // namespace

class ViewControllerImpl final : public QObject, public AppContext {
 public:
  // The view becomes a child of parent, or a top-level widget when parent is null. The tracker's
  // state changes go straight to notifyLifecycle.
  ViewControllerImpl(Project project, QWidget* parent)
      : project_(std::move(project)),
        view_(new EngineView(parent)),
        tracker_([this](AppLifecycleState state) { notifyLifecycle(state); }) {
    // The view's own events reveal reparenting and showing, either of which can change its
    // top-level window.
    view_->installEventFilter(this);
    // QWidget announces its destruction before QPointer lets go of it.
    connect(view_, &QObject::destroyed, this, [this] {
      // watched_ is cleared when it was the view itself. view_ is nulled so shutdown neither
      // removes a filter from nor deletes the dying widget.
      if (watched_ == view_) watched_ = nullptr;
      view_ = nullptr;
      shutdown();
    });
    watchWindow();
  }

  ~ViewControllerImpl() override { shutdown(); }

  // AppContext
  BinaryMessenger& messenger() override { return messenger_; }
  BinaryMessenger& platformMessenger() { return platformMessenger_; }
  QWidget* rootView() override { return view_; }
  // Ids start at 1 and only grow. Each listener sits behind a shared_ptr, so the copy taken in
  // notifyLifecycle keeps it alive if it is removed mid-call.
  int addLifecycleListener(std::function<void(AppLifecycleState)> listener) override {
    const int id = nextListenerId_++;
    listeners_.emplace_back(id, std::make_shared<std::function<void(AppLifecycleState)>>(std::move(listener)));
    return id;
  }
  void removeLifecycleListener(int id) override {
    // An unknown id removes nothing.
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }
  QString assetsPath() const override { return project_.assetsPath; }
  QStringList entryArguments() const override { return project_.entryArguments; }

  QWidget* view() const { return view_; }
  const Project& project() const { return project_; }
  QString errorString() const { return error_; }

  bool run() {
    // The entry runs at most once, and never after shutdown; later calls fail with a message.
    if (ran_ || shutDown_) return fail(ran_ ? QStringLiteral("the application module runs already")
                                            : QStringLiteral("the view has been torn down"));
    auto entry = reinterpret_cast<AppEntryFunction>(resolve(project_.modulePath, kAppEntrySymbol));
    // resolve has already recorded why it failed.
    if (!entry) return false;
    // Set before the call, so an entry that throws still counts as run and cannot be retried.
    ran_ = true;
    try {
      entry(this);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      fail(QStringLiteral("the application entry failed: ") + QString::fromUtf8(describe(error)));
      reportUncaughtError(error);
      return false;
    }
    // Queued so that the first frame comes after run returns and the host has finished its layout.
    QMetaObject::invokeMethod(this, [this] { drawFirstFrame(); }, Qt::QueuedConnection);
    return true;
  }

  void setFirstFrameCallback(std::function<void()> callback) {
    firstFrameCallback_ = std::move(callback);
    // Before the frame, drawFirstFrame picks the callback up; after it, the call is queued rather
    // than made inside the setter.
    if (firstFrameDrawn_) QMetaObject::invokeMethod(this, [this] { callFirstFrameCallback(); }, Qt::QueuedConnection);
  }

  PluginRegistrar* registrarForPlugin(const QString& name) {
    // The first lookup of a name creates an empty slot, which is then filled; later lookups return
    // the same registrar.
    auto& slot = registrars_[name];
    if (!slot) slot = std::make_unique<PluginRegistrar>(platformMessenger_, name);
    return slot.get();
  }

  bool registerPluginLibrary(const QString& libraryPath, const QString& pluginName) {
    // The name becomes a symbol name: nothing but an identifier.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    // The identifier check keeps paths and punctuation out of the symbol. "EngineTestPlugin"
    // becomes "EngineTestPluginRegisterWithRegistrar", while "../evil" is refused.
    if (!identifier.match(pluginName).hasMatch()) return fail(QStringLiteral("bad plugin name \"%1\"").arg(pluginName));
    const QByteArray symbol = pluginName.toLatin1() + "RegisterWithRegistrar";
    auto registerFunction = reinterpret_cast<PluginRegisterFunction>(resolve(libraryPath, symbol.constData()));
    if (!registerFunction) return false;
    try {
      registerFunction(registrarForPlugin(pluginName));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      fail(QStringLiteral("plugin %1 failed to register: %2").arg(pluginName, QString::fromUtf8(describe(error))));
      reportUncaughtError(error);
      return false;
    }
    return true;
  }

  void shutdown() {
    // Guarded because both the destructor and the view's destroyed handler call it.
    if (shutDown_) return;
    shutDown_ = true;
    // The window's filter is removed only when the window is not the view; the view's filter is
    // removed separately.
    if (watched_ && watched_ != view_) watched_->removeEventFilter(this);
    watched_ = nullptr;
    if (view_) view_->removeEventFilter(this);
    tracker_.detach();
    firstFrameCallback_ = {};
    // view_ is null when the view already died, making this a no-op. Otherwise the deletion emits
    // destroyed, whose handler returns at once through the shutDown_ guard.
    delete view_.data();
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // Reparenting or showing can move the view into another window, so the watched window is
    // checked again.
    if (object == view_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)) watchWindow();
    if (object == watched_ && watched_) {
      switch (event->type()) {
        case QEvent::Show: tracker_.setShown(true); break;
        case QEvent::Hide: tracker_.setShown(false); break;
        // The event does not carry the new state, so the widget is asked.
        case QEvent::WindowStateChange: tracker_.setMinimized(watched_->isMinimized()); break;
        case QEvent::WindowActivate: tracker_.setActive(true); break;
        case QEvent::WindowDeactivate: tracker_.setActive(false); break;
        default: break;
      }
    }
    // Events are never swallowed; they go on to their targets.
    return false;
  }

 private:
  // Keeps the last error for errorString and logs it. Returning false lets callers write return
  // fail(...).
  bool fail(const QString& text) {
    error_ = text;
    qCWarning(lcView, "%s", qUtf8Printable(text));
    return false;
  }

  // Loads (and keeps loaded) a library and finds one symbol in it.
  QFunctionPointer resolve(const QString& path, const char* symbol) {
    // A library that fails to load is discarded. A loaded one stays in libraries_ even without the
    // symbol, so resolved functions remain loaded for the controller's lifetime.
    auto library = std::make_unique<QLibrary>(path);
    if (!library->load()) {
      fail(QStringLiteral("cannot load %1: %2").arg(path, library->errorString()));
      return nullptr;
    }
    const QFunctionPointer function = library->resolve(symbol);
    // Produces texts such as "<path> has no OtherPluginRegisterWithRegistrar".
    if (!function) fail(QStringLiteral("%1 has no %2").arg(path, QString::fromLatin1(symbol)));
    libraries_.push_back(std::move(library));
    return function;
  }

  // The lifecycle follows the view's top-level window, which changes when the
  // host puts the view into its window.
  void watchWindow() {
    if (!view_ || shutDown_) return;
    QWidget* window = view_->window();
    if (window == watched_) return;
    if (watched_ && watched_ != view_) watched_->removeEventFilter(this);
    watched_ = window;
    // A view that is its own window already has the filter from the constructor.
    if (window != view_) window->installEventFilter(this);
    // A window that is already visible has had its Show event, so the tracker gets its current
    // facts now; a hidden window leaves the tracker as it is.
    if (window->isVisible()) tracker_.setFacts(true, window->isMinimized(), window->isActiveWindow());
  }

  void notifyLifecycle(AppLifecycleState state) {
    // Iterating a copy lets listeners add or remove listeners mid-call. A listener removed by an
    // earlier one in this round is skipped, and one added now is first called on the next change.
    const auto listeners = listeners_;  // listeners may add or remove listeners
    for (const auto& [id, listener] : listeners) {
      const bool stillThere =
          std::any_of(listeners_.begin(), listeners_.end(), [id = id](const auto& entry) { return entry.first == id; });
      if (!stillThere) continue;
      try {
        (*listener)(state);
      } catch (...) {
        reportUncaughtError(std::current_exception());
      }
    }
  }

  void drawFirstFrame() {
    // Runs once. The view may be gone before the queued call arrives.
    if (firstFrameDrawn_ || !view_) return;
    // Lay out the window even while it is hidden, so the view has its real size.
    if (QLayout* layout = view_->window()->layout()) layout->activate();
    view_->ensurePolished();
    // Polishing and fitting first give children their full size before rendering.
    static_cast<EngineView*>(view_.data())->fitChildren();
    const QSize size = view_->size();
    // An empty view renders nothing but still counts as drawn and reports the frame.
    if (!size.isEmpty()) {
      const qreal ratio = view_->devicePixelRatioF();
      // The image is in device pixels (300x585 at ratio 2 is 600x1170). Setting its ratio lets
      // render paint in logical coordinates.
      QImage frame(size * ratio, QImage::Format_ARGB32_Premultiplied);
      frame.setDevicePixelRatio(ratio);
      frame.fill(Qt::transparent);
      view_->render(&frame);
    }
    firstFrameDrawn_ = true;
    callFirstFrameCallback();
  }

  void callFirstFrameCallback() {
    // Taking the callback out first makes it fire at most once, and keeps any new callback it
    // sets.
    auto callback = std::exchange(firstFrameCallback_, {});
    if (!callback) return;
    try {
      callback();
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }

  Project project_;
  BinaryMessenger messenger_;  // the application's end
  BinaryMessenger platformMessenger_{messenger_};  // the host's and the plugins' end
  QPointer<QWidget> view_;
  QPointer<QWidget> watched_;
  LifecycleTracker tracker_;
  std::vector<std::pair<int, std::shared_ptr<std::function<void(AppLifecycleState)>>>> listeners_;
  int nextListenerId_ = 1;
  std::map<QString, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::unique_ptr<QLibrary>> libraries_;
  std::function<void()> firstFrameCallback_;
  QString error_;
  bool ran_ = false;
  bool firstFrameDrawn_ = false;
  bool shutDown_ = false;
};

}  // namespace internal

ViewController::ViewController(Project project, QWidget* parent)
    : impl_(std::make_unique<internal::ViewControllerImpl>(std::move(project), parent)) {}

ViewController::~ViewController() = default;

QWidget* ViewController::view() const { return impl_->view(); }
// The public messenger is the platform end, shared with the host and plugins; the module gets the
// other end through AppContext.
BinaryMessenger& ViewController::messenger() { return impl_->platformMessenger(); }
const Project& ViewController::project() const { return impl_->project(); }
bool ViewController::run() { return impl_->run(); }
QString ViewController::errorString() const { return impl_->errorString(); }
void ViewController::setFirstFrameCallback(std::function<void()> callback) {
  impl_->setFirstFrameCallback(std::move(callback));
}
PluginRegistrar* ViewController::registrarForPlugin(const QString& name) { return impl_->registrarForPlugin(name); }
bool ViewController::registerPluginLibrary(const QString& libraryPath, const QString& pluginName) {
  return impl_->registerPluginLibrary(libraryPath, pluginName);
}
void ViewController::shutdown() { impl_->shutdown(); }

}  // namespace engine
