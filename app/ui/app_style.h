#pragma once
// The application's one style, so every page has the same desktop look: a
// visible focus mark on the control that holds the keyboard focus, check
// boxes in the accent colour, thin scroll bars without arrow buttons laid
// over the content (a page keeps its width when a bar appears), and a
// disabled look for the standard controls.
#include <QProxyStyle>

namespace app {

class AppStyle : public QProxyStyle {
  Q_OBJECT
 public:
  AppStyle();

  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                       const QWidget* widget = nullptr) const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
};

// Makes AppStyle the application's style and sets the kit's palette on the
// application (once; later calls change nothing).
void installAppStyle();

}  // namespace app
