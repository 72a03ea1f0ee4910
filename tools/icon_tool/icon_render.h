#pragma once
// An SVG drawn in one colour at each size and kept as one Windows icon file.
// Each image is encoded by Qt's own ICO writer; the images are then gathered
// under one icon directory, since that writer puts one image in a file.
#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

namespace icon_tool {

// The sizes of the icon: the shell's small and large icons at the common
// scale factors, and 256 for the large views.
inline const QList<int> kIconSizes{16, 20, 24, 32, 40, 48, 64, 256};

struct IcoResult {
  QByteArray bytes;  // empty on failure
  QString error;
};

// The SVG's shapes in `color` (its own colours are replaced; alpha kept),
// centred on a transparent square of each size.
IcoResult renderIco(const QByteArray& svg, const QColor& color, const QList<int>& sizes = kIconSizes);

}  // namespace icon_tool
