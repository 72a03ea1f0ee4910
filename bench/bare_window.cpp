// A bare Qt Widgets window with the same Chinese text as the application's
// first screen, so that both pay for the CJK font: the baseline of
// host_startup.sh. Prints "first-paint <realtime ns>" at its first paint.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>

namespace {

class FirstPaint final : public QObject {
 public:
  explicit FirstPaint(QWidget* window) : window_(window) {}

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // The first paint of any widget of the shown window.
    if (event->type() == QEvent::Paint && !reported_ && object->isWidgetType() &&
        static_cast<QWidget*>(object)->window() == window_ && window_->isVisible()) {
      reported_ = true;
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("first-paint %lld\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      std::fflush(stdout);
    }
    return QObject::eventFilter(object, event);
  }

 private:
  QWidget* window_;
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("TolvoVPN"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("澄序VPN")));
  window.move(10, 10);
  window.setFixedSize(300, 585);
  FirstPaint firstPaint(&window);
  application.installEventFilter(&firstPaint);
  window.show();
  return application.exec();
}
