#pragma once
// The local test service on a thread of its own, for benchmarks: the client
// under measurement keeps the main loop to itself.
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <stdexcept>

#include "testing/service/test_service.h"

namespace testing_support {

class ServiceThread {
 public:
  // `configure` runs on the service's thread before it listens.
  template <class F>
  explicit ServiceThread(F configure) {
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    run([this, &configure] {
      service_ = new TestService;
      configure(*service_);
      if (service_->listen()) address_ = service_->hostAndPort();
    });
    // A benchmark without its service would measure time-outs.
    if (address_.isEmpty()) {
      stop();
      throw std::runtime_error("the local test service cannot listen on a free loopback port");
    }
  }
  ~ServiceThread() { stop(); }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  const QString& address() const { return address_; }

  // Runs f(service) on the service's thread and waits for it.
  template <class F>
  void run(F f) {
    QMetaObject::invokeMethod(context_, f, Qt::BlockingQueuedConnection);
  }
  template <class F>
  void withService(F f) {
    run([this, &f] { f(*service_); });
  }

 private:
  void stop() {
    run([this] {
      delete service_;
      delete context_;
    });
    thread_.quit();
    thread_.wait();
  }

  QThread thread_;
  QObject* context_ = nullptr;
  TestService* service_ = nullptr;
  QString address_;
};

}  // namespace testing_support
