#pragma once
// The tray icon on Qt: present when a system tray is; the menu is built anew
// at each opening from the window's tray status.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "host/host_services.h"


namespace host::platform {

class LinuxTrayIcon final : public QObject, public TrayIcon {
  Q_OBJECT
 public:
  LinuxTrayIcon();
  ~LinuxTrayIcon() override;

  int32_t CreateTrayIcon() override;
  void UpdateTrayTooltip(const std::string& tooltip) override;
  void RemoveTrayIcon() override;
  void attachWindow(TrayWindow* window) override { window_ = window; }

  // Opens the menu at the cursor (a right click on the icon); nothing
  // without an icon or a window.
  void ShowTrayMenu();

  // For tests: the icon while it is there, and the menu while it is open.
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* openMenu() const { return menu_.data(); }

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);
  void chosen(int id);

  std::unique_ptr<QSystemTrayIcon> icon_;
  QPointer<QMenu> menu_;
  TrayWindow* window_ = nullptr;
  bool created_ = false;
};

}  // namespace host::platform
