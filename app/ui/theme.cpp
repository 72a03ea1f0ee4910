/*
 * Seeds the application palette from the theme's named colours.
 */
#include "app/ui/theme.h"

namespace app::theme {

QPalette seededPalette() {
  // Starts from the default palette, so roles not set here keep their defaults.
  QPalette p;
  // Without a group each colour applies to every group, including disabled.
  p.setColor(QPalette::Window, kPageBackground);
  p.setColor(QPalette::Base, kPageBackground);
  p.setColor(QPalette::AlternateBase, kControlBackground);
  p.setColor(QPalette::WindowText, kText);
  p.setColor(QPalette::Text, kText);
  p.setColor(QPalette::ButtonText, kText);
  p.setColor(QPalette::Button, kControlBackground);
  p.setColor(QPalette::Highlight, kAccent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, kAccent);
  p.setColor(QPalette::PlaceholderText, kStatusGrey);
  p.setColor(QPalette::ToolTipBase, Qt::white);
  p.setColor(QPalette::ToolTipText, kText);
  // The disabled entries come after the all-group ones, which would otherwise overwrite them.
  p.setColor(QPalette::Disabled, QPalette::Text, kStatusGrey);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, kStatusGrey);
  p.setColor(QPalette::Disabled, QPalette::WindowText, kStatusGrey);
  p.setColor(QPalette::Disabled, QPalette::Base, kDisabledFill);
  p.setColor(QPalette::Disabled, QPalette::Button, kDisabledFill);
  p.setColor(QPalette::Disabled, QPalette::Highlight, kDisabledText);
  return p;
}

}  // namespace app::theme
