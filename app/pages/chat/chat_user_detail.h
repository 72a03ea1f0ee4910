#pragma once
// The user detail page that administrators open from a room's user actions:
// who the user is, when the chat first saw the user, and each device with
// its system, client version, tunnel, network details and latest latency
// results. Read-only and built once from the service's reply; the back
// action (and Esc) pops it.
#include <QWidget>

#include "TolvoAPI.pb.h"

namespace app::chat::internal {

class UserDetailPage : public QWidget {
  Q_OBJECT
 public:
  explicit UserDetailPage(ChatUserInfoResponse info, QWidget* parent = nullptr);

  const ChatUserInfoResponse& info() const { return info_; }
  // Pops the page, as its back button does.
  void close();

 private:
  QWidget* buildProfileHeader(QWidget* parent);
  QWidget* buildDevicesSection(QWidget* parent);
  QWidget* buildDeviceCard(const ChatDeviceInfo& device, int index, QWidget* parent);

  const ChatUserInfoResponse info_;
};

}  // namespace app::chat::internal
