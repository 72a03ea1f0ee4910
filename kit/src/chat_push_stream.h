#pragma once
// A broadcast of the service's chat pushes: every listener gets every event
// added while it listens; an event added while nobody listens is lost.
#include "TolvoAPI.pb.h"
#include "kit/src/utils/broadcast.h"

namespace kit {

using ChatPushStream = Broadcast<ChatPushEvent>;

}  // namespace kit
