#pragma once
// A plugin library registers its channels through a registrar. It exports
//   extern "C" void <PluginName>RegisterWithRegistrar(engine::PluginRegistrar*);
#include <QString>

#include "engine/messenger.h"

namespace engine {

class PluginRegistrar {
 public:
  PluginRegistrar(BinaryMessenger& messenger, QString name) : messenger_(messenger), name_(std::move(name)) {}
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  // The platform's end of the messenger the application uses.
  BinaryMessenger& messenger() { return messenger_; }
  QString name() const { return name_; }

 private:
  BinaryMessenger& messenger_;
  QString name_;
};

using PluginRegisterFunction = void (*)(PluginRegistrar*);

}  // namespace engine
