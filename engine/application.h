#pragma once
// The process's Qt application. Exceptions thrown by slots and event handlers
// stop here and go to the uncaught-error handler instead of ending the process.
#include <QApplication>

namespace engine {

class Application : public QApplication {
  Q_OBJECT
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace engine
