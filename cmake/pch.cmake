# Precompiled headers for the Qt-heavy targets: the Qt, QCoro and standard
# headers most of their sources include are parsed once per target instead
# of once per source (most of a Debug compile on a small machine).
option(TOLVO_PCH "Precompile the headers common to the Qt targets" ON)

set(TOLVO_PCH_HEADERS
  <QByteArray> <QCoreApplication> <QDir> <QFile> <QObject> <QString> <QStringList>
  <qcoro/qcorotask.h>
  <chrono> <functional> <map> <memory> <optional> <string> <vector>)

# The widget headers that most screens and their tests include.
set(TOLVO_PCH_WIDGET_HEADERS
  <QColor> <QHBoxLayout> <QImage> <QLabel> <QPainter> <QPointer> <QPushButton> <QScrollArea> <QVBoxLayout>
  <QWidget>)

# With ccache the precompiled header is only cacheable with this sloppiness.
if(TOLVO_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# tolvo_precompile(TARGET [HEADER...]): the common headers and any extra ones.
function(tolvo_precompile target)
  if(TOLVO_PCH)
    target_precompile_headers(${target} PRIVATE ${TOLVO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# tolvo_precompile_widgets(TARGET): the widget headers too, for screen code.
function(tolvo_precompile_widgets target)
  if(TOLVO_PCH)
    target_precompile_headers(${target} PRIVATE ${TOLVO_PCH_WIDGET_HEADERS})
  endif()
endfunction()
