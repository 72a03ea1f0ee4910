// svg_to_ico INPUT.svg OUTPUT.ico COLOUR: the build's icon from a packaged
// SVG. The output is replaced whole or not at all.
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <cstdio>

#include "icon_render.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);  // for Qt's image-format plugins
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 4) {
    std::fprintf(stderr, "usage: svg_to_ico INPUT.svg OUTPUT.ico COLOUR\n");
    return 2;
  }
  QFile input(arguments[1]);
  if (!input.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "svg_to_ico: cannot read %s: %s\n", qPrintable(arguments[1]), qPrintable(input.errorString()));
    return 1;
  }
  const icon_tool::IcoResult icon = icon_tool::renderIco(input.readAll(), QColor::fromString(arguments[3]));
  if (icon.bytes.isEmpty()) {
    std::fprintf(stderr, "svg_to_ico: %s: %s\n", qPrintable(arguments[1]), qPrintable(icon.error));
    return 1;
  }
  QSaveFile output(arguments[2]);
  if (!output.open(QIODevice::WriteOnly) || output.write(icon.bytes) != icon.bytes.size() || !output.commit()) {
    std::fprintf(stderr, "svg_to_ico: cannot write %s: %s\n", qPrintable(arguments[2]),
                 qPrintable(output.errorString()));
    return 1;
  }
  return 0;
}
