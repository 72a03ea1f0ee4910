// The symbol the engine looks up in the module.
#include <QtGlobal>

#include "app/src/app_main.h"
#include "engine/app_context.h"

extern "C" Q_DECL_EXPORT void tolvo_app_entry(engine::AppContext* context) { app::main(*context); }
