#pragma once
// Records engine::exitProcess instead of ending the test process: the exit
// hooks still run, then the code is kept here.
#include <vector>

#include "engine/platform.h"

namespace testing_support {

class ExitRecorder {
 public:
  ExitRecorder() {
    engine::setExitRecorder([this](int code) { codes.push_back(code); });
  }
  ~ExitRecorder() { engine::setExitRecorder({}); }
  ExitRecorder(const ExitRecorder&) = delete;
  ExitRecorder& operator=(const ExitRecorder&) = delete;

  std::vector<int> codes;
};

}  // namespace testing_support
