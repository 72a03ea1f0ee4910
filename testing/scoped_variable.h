#pragma once
// Sets (or, with none, removes) an environment variable until destroyed,
// then puts back what was there.
#include <QByteArray>
#include <QtGlobal>
#include <optional>

namespace testing_support {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<QByteArray> value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
    value ? qputenv(name, *value) : qunsetenv(name);
  }
  ~ScopedVariable() { old_ ? qputenv(name_, *old_) : qunsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<QByteArray> old_;
};

}  // namespace testing_support
