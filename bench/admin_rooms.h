#pragma once
// An administrator's chat home on the local test service, for the benchmarks
// of the chat home: the device `adminDevice` registered as support staff and
// `rooms` private rooms, each with a user of its own and one message. Runs
// on the service's thread; the rooms' ids come back in the order made.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/service/service_thread.h"

namespace bench {

inline std::vector<std::int64_t> addAdminWithRooms(testing_support::TestService& service,
                                                   const std::string& adminDevice, int rooms) {
  service.chat().registerDevice(adminDevice, "support-anna", true);
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(rooms));
  for (int i = 0; i < rooms; ++i) {
    const std::string user = "user-" + std::to_string(i);
    const std::string device = "device-" + user;
    service.chat().registerDevice(device, user);
    PBMessage request;
    request.mutable_chatcreateprivaterequest()->set_deviceid(device);
    const std::int64_t room = service.chat().handle(request)->chatcreateprivateresponse().room().roomid();
    ids.push_back(room);
    ChatMessageItem message;
    message.set_senderid(user);
    message.set_messagetype("text");
    message.set_content("My connection drops every few minutes on the Tokyo nodes, room " + std::to_string(i));
    message.set_createdat(1'750'000'000'000 + i * 1000);
    service.chat().postMessage(room, message);
  }
  return ids;
}

}  // namespace bench
