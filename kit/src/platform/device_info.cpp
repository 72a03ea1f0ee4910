/*
 * deviceInfo() answers from a reader installed under a mutex, or from the system when none is set;
 * the reader is copied out and run unlocked.
 */
#include "kit/src/platform/device_info.h"

#include <mutex>

namespace kit::platform {
namespace {

std::mutex g_readerMutex;
DeviceInfoReader g_reader;

}  // namespace

DeviceInfo deviceInfo() {
  DeviceInfoReader reader;
  {
    std::lock_guard lock(g_readerMutex);
    reader = g_reader;
  }
  return reader ? reader() : internal::systemDeviceInfo();
}

void overrideDeviceInfoReader(DeviceInfoReader reader) {
  std::lock_guard lock(g_readerMutex);
  g_reader = std::move(reader);
}

}  // namespace kit::platform
