/*
 * Puts the program's icon in the Qt system tray and turns clicks on it into requests posted to the
 * attached window. CreateTrayIcon makes the QSystemTrayIcon once, then runs the shared creation
 * steps through QtTrayShell, which answers each step with a Qt call. created_ is passed to those
 * steps and gates tooltip updates and menus afterwards. A right click builds a fresh QMenu from
 * the window's tray status each time, and a chosen item or a left click is forwarded to the window
 * as a posted request.
 */
#include "host/platform/linux/tray_linux.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QStyle>

#include "host/common/tray_model.h"
#include "host/platform/tray_icon.h"
#include "host/program_icon.h"

namespace host::platform {

namespace {

QString fromUtf16(const std::u16string& text) { return QString::fromStdU16String(text); }

// The steps of making the icon on Qt. There is no overflow window here: it
// is reported as the tray itself.
class QtTrayShell final : public TrayShell {
 public:
  explicit QtTrayShell(QSystemTrayIcon& icon) : icon_(icon) {}

  bool findTaskbar() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  bool findOverflowWindow() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  // A null program icon leaves the tray icon untouched and reports false.
  bool loadProgramIcon() override {
    const QIcon program = programIcon();
    if (program.isNull()) return false;
    icon_.setIcon(program);
    return true;
  }
  void useDefaultIcon() override { icon_.setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)); }
  // Success is read back from isVisible after show(), the only outcome Qt exposes here.
  bool addIcon(const std::u16string& tooltip, uint32_t& error) override {
    icon_.setToolTip(fromUtf16(tooltip));
    icon_.show();
    error = 0;  // Qt gives no reason
    return icon_.isVisible();
  }
  void iconAdded() override {}

 private:
  QSystemTrayIcon& icon_;
};

}  // namespace

LinuxTrayIcon::LinuxTrayIcon() = default;

// The menu has no Qt parent, so it is deleted here; menu_ is a QPointer, so a menu that already
// closed and deleted itself reads as null and is skipped.
LinuxTrayIcon::~LinuxTrayIcon() {
  if (menu_) delete menu_.data();
}

int32_t LinuxTrayIcon::CreateTrayIcon() {
  // The QSystemTrayIcon is made only on the first call or after RemoveTrayIcon, so activated is
  // connected once per icon object.
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setObjectName(QStringLiteral("trayIcon"));
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &LinuxTrayIcon::activated);
  }
  QtTrayShell shell(*icon_);
  const int32_t result = createTrayIconSteps(created_, shell);
  // A failed creation hides whatever addIcon may already have shown.
  if (!created_) icon_->hide();
  return result;
}

void LinuxTrayIcon::UpdateTrayTooltip(const std::string& tooltip) {
  // Ignored until creation has succeeded; the UTF-8 text goes to UTF-16 for trayTooltip, then back
  // to QString.
  if (!created_ || !icon_) return;
  icon_->setToolTip(fromUtf16(trayTooltip(QString::fromStdString(tooltip).toStdU16String())));
}

void LinuxTrayIcon::RemoveTrayIcon() {
  // Now, not later: from the exit hooks no event loop runs again.
  if (menu_) delete menu_.data();
  if (created_ && icon_) icon_->hide();
  created_ = false;
  // Resetting icon_ makes the next CreateTrayIcon build a new icon and connect it again.
  icon_.reset();
}

void LinuxTrayIcon::ShowTrayMenu() {
  if (!created_ || !window_) return;
  // Any open menu is deleted first, so at most one exists at a time.
  if (menu_) delete menu_.data();
  auto* menu = new QMenu;
  menu->setObjectName(QStringLiteral("trayMenu"));
  // The menu deletes itself on closing, which turns menu_ null.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const TrayMenuItem& item : trayMenuModel(window_->trayStatus())) {
    // An item id of 0 stands for a separator in the model.
    if (item.id == 0) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(fromUtf16(item.label));
    // Object names let tests find each action; any id other than toggle or show is named trayExit.
    action->setObjectName(item.id == kTrayItemToggle ? QStringLiteral("trayToggle")
                          : item.id == kTrayItemShow ? QStringLiteral("trayShow")
                                                     : QStringLiteral("trayExit"));
    const int id = item.id;
    // The id is captured by value, and this is the context object, so the connection ends when
    // either the action or this tray icon is destroyed.
    connect(action, &QAction::triggered, this, [this, id] { chosen(id); });
  }
  menu_ = menu;
  menu->popup(QCursor::pos());
}

void LinuxTrayIcon::activated(QSystemTrayIcon::ActivationReason reason) {
  // A context click opens the menu and a single click shows the window; other reasons, such as a
  // double or middle click, do nothing.
  if (reason == QSystemTrayIcon::Context) {
    ShowTrayMenu();
  } else if (reason == QSystemTrayIcon::Trigger && window_) {
    window_->postShow();
  }
}

void LinuxTrayIcon::chosen(int id) {
  // Once no window is attached, choices are dropped.
  if (!window_) return;
  // Each is posted: it runs once the menu has gone.
  if (id == kTrayItemShow) {
    window_->postShow();
  } else if (id == kTrayItemExit) {
    window_->postTrayExit();
  } else if (id == kTrayItemToggle) {
    window_->postTrayToggle();
  }
}

std::shared_ptr<TrayIcon> systemTrayIcon() { return std::make_shared<LinuxTrayIcon>(); }

}  // namespace host::platform
