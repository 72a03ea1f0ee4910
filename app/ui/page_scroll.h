#pragma once
// A page's scrolling body: no frame, the content as wide as the area, no
// horizontal bar. It is no Tab stop itself (it draws no focus, so Tab would
// seem to stop nowhere), and a control that Tab moves the focus to inside it
// is scrolled into view, also when the Tab came from outside the area.
class QScrollArea;
class QString;
class QWidget;

namespace app {

QScrollArea* pageScrollArea(QWidget* parent, const QString& objectName);

}  // namespace app
