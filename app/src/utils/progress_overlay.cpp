/*
 * Keeps one process-wide overlay style, default-built until set and replaced whole by each set.
 */
#include "app/src/utils/progress_overlay.h"

namespace app {
namespace {
ProgressOverlayStyle g_style;
}

void setProgressOverlayStyle(const ProgressOverlayStyle& style) { g_style = style; }
const ProgressOverlayStyle& progressOverlayStyle() { return g_style; }

}  // namespace app
