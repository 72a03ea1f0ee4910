#pragma once
#include <QWidget>

namespace app {

class VpnHomePage : public QWidget {
  Q_OBJECT
 public:
  explicit VpnHomePage(QWidget* parent = nullptr);
};

}  // namespace app
