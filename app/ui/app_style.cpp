/*
 * Restyles Fusion through a proxy: it resizes scroll bars and check indicators, and paints its own
 * focus ring, check boxes and overlay scroll bars. drawControl strips a push button's focus state
 * before Fusion draws it, then asks drawPrimitive for the ring instead. drawComplexControl places
 * the handle with subControlRect, whose geometry has no arrow buttons. polish turns on hover for
 * scroll bars so the mouse-over state that widens the handle reaches drawComplexControl.
 */
#include "app/ui/app_style.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app {
namespace {

using S = WindowsScaler;

// Shrinks a rectangle by `by` on every side in floating point, so a pen of width 2·by stroked on
// it stays within the original rect.
QRectF inset(const QRect& r, double by) { return QRectF(r).adjusted(by, by, -by, -by); }

}  // namespace

// Fusion handles every case not overridden here; the proxy takes ownership of the style it is
// given.
AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
  setObjectName(QStringLiteral("tolvoAppStyle"));
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_ScrollBarExtent:
      // Logical units through the scaler; 8 matches the widest, hovered handle drawn in
      // drawComplexControl.
      return S::px(8);
    case PM_ScrollBarSliderMin:
      // The shortest handle that subControlRect allows, unless the bar itself is shorter.
      return S::px(32);
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
      // A square indicator, painted by PE_IndicatorCheckBox below.
      return S::px(20);
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

int AppStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                        QStyleHintReturn* returnData) const {
  // Transient bars are laid over the viewport instead of beside it.
  if (hint == SH_ScrollBar_Transient) return true;
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  switch (element) {
    case PE_FrameFocusRect: {
      // Only a focus the keyboard moved is marked, so a click leaves no ring behind.
      if (!(option->state & State_KeyboardFocusChange)) return;
      // The pen is centred on the path, so insetting by half its width keeps the whole ring inside
      // option->rect.
      const double w = S::px(2);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(QPen(theme::kFocusMark, w));
      painter->setBrush(Qt::NoBrush);
      painter->drawRoundedRect(inset(option->rect, w / 2), S::px(6), S::px(6));
      painter->restore();
      return;
    }
    case PE_IndicatorCheckBox: {
      const bool enabled = option->state & State_Enabled;
      // A partly checked box (NoChange) gets the same filled look as a checked one; only the mark
      // drawn on it differs.
      const bool on = option->state & (State_On | State_NoChange);
      const QRectF box = inset(option->rect, 1);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      if (on) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? theme::kAccent : theme::kDisabledText);
      } else {
        painter->setPen(QPen(enabled ? theme::kCheckBorder : theme::kDisabledText, S::pxF(2)));
        painter->setBrush(enabled ? theme::kPageBackground : theme::kDisabledFill);
      }
      painter->drawRoundedRect(on ? box : box.adjusted(0.5, 0.5, -0.5, -0.5), S::px(4), S::px(4));
      if (option->state & State_On) {
        QPainterPath tick;
        // The tick's points are fractions of the box, so it scales with the indicator: for a 20 px
        // indicator the box starts 1 px in and is 18 wide, so the tick starts near (5.3, 10.4).
        tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        tick.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.32);
        painter->setPen(QPen(theme::kOnColour, S::pxF(2.5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(tick);
      } else if (option->state & State_NoChange) {
        painter->setPen(QPen(theme::kOnColour, S::pxF(2.5), Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(QPointF(box.left() + box.width() * 0.27, box.center().y()),
                          QPointF(box.right() - box.width() * 0.27, box.center().y()));
      }
      painter->restore();
      return;
    }
    default:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
}

void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  // Only a focused push button with a button option is redrawn here; everything else goes to
  // Fusion unchanged.
  if (element != CE_PushButton || !button || !(button->state & State_HasFocus)) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  // Fusion marks a focused button with its own outline: the kit's mark instead.
  QStyleOptionButton plain = *button;
  // Clearing HasFocus on a copy stops Fusion drawing its own outline and leaves the caller's
  // option untouched.
  plain.state &= ~State_HasFocus;
  QProxyStyle::drawControl(element, &plain, painter, widget);
  QStyleOptionFocusRect focus;
  // Copies only the base QStyleOption part, so the ring gets the button's rect and its
  // KeyboardFocusChange flag, which decides in drawPrimitive whether anything is drawn.
  focus.QStyleOption::operator=(*button);
  drawPrimitive(PE_FrameFocusRect, &focus, painter, widget);
}

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                               const QWidget* widget) const {
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, subControl, widget);
  // No arrow buttons: the groove is the whole bar and the handle runs along it.
  const QRect r = bar->rect;
  const bool horizontal = bar->orientation == Qt::Horizontal;
  const int length = horizontal ? r.width() : r.height();
  // Taken in 64 bits because maximum − minimum can overflow int when the bounds are near the int
  // limits.
  const qint64 range = qint64(bar->maximum) - bar->minimum;
  // With no range (maximum ≤ minimum) the handle fills the whole bar.
  int handle = length;
  if (range > 0) {
    // The handle's share is pageStep over range plus pageStep, with the divisor's pageStep at
    // least 1. Example: length 400, range 900 and pageStep 100 give 400·100/1000 = 40. The clamp's
    // lower bound falls to the bar's length when the bar is shorter than the minimum.
    handle = static_cast<int>(qint64(length) * bar->pageStep / (range + std::max(1, bar->pageStep)));
    handle = std::clamp(handle, std::min(length, pixelMetric(PM_ScrollBarSliderMin, option, widget)), length);
  }
  // Maps sliderPosition onto the travel left beside the handle; in the example the handle travels
  // 360 px, so position 450 gives start 180.
  const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handle,
                                            bar->upsideDown);
  // A rect at offset `from` along the bar's axis that spans the bar's full breadth.
  const auto along = [&](int from, int size) {
    return horizontal ? QRect(r.x() + from, r.y(), size, r.height()) : QRect(r.x(), r.y() + from, r.width(), size);
  };
  switch (subControl) {
    case SC_ScrollBarGroove:
      return r;
    case SC_ScrollBarSlider:
      return along(start, handle);
    case SC_ScrollBarSubPage:
      return along(0, start);
    case SC_ScrollBarAddPage:
      return along(start + handle, length - start - handle);
    default:
      // Arrow buttons and any other sub-control get an empty rect.
      return {};
  }
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const {
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (control != CC_ScrollBar || !bar) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  // With nothing to scroll, the bar draws nothing at all, not even a groove.
  if (bar->maximum <= bar->minimum) return;
  const bool active = bar->state & (State_MouseOver | State_Sunken);
  const QRect handle = subControlRect(control, option, SC_ScrollBarSlider, widget);
  // A thin handle on the far edge, wider while the pointer is on it.
  const int thickness = active ? S::px(8) : S::px(5);
  QRect drawn = handle;
  // The handle keeps its length but is cut to its bottom strip when horizontal, its right strip
  // when vertical, or its left strip in a right-to-left layout.
  if (bar->orientation == Qt::Horizontal) {
    drawn.setTop(handle.bottom() - thickness);
  } else if (bar->direction == Qt::RightToLeft) {
    drawn.setRight(handle.left() + thickness);
  } else {
    drawn.setLeft(handle.right() - thickness);
  }
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(active ? theme::kScrollHandleHover : theme::kScrollHandle);
  // Half the thickness as the radius gives fully round ends.
  const double radius = thickness / 2.0;
  painter->drawRoundedRect(inset(drawn, 0.5), radius, radius);
  painter->restore();
}

void AppStyle::polish(QWidget* widget) {
  // Without WA_Hover a scroll bar never gets State_MouseOver, which is what drawComplexControl
  // reads for the wider handle.
  QProxyStyle::polish(widget);
  // The handle widens under the pointer.
  if (widget && widget->inherits("QScrollBar")) widget->setAttribute(Qt::WA_Hover);
}

void installAppStyle() {
  // The check is by type, so an AppStyle set by any other route also makes this return early.
  if (qobject_cast<AppStyle*>(QApplication::style())) return;
  // QApplication takes ownership of the style object.
  QApplication::setStyle(new AppStyle);
  QApplication::setPalette(theme::seededPalette());
}

}  // namespace app
