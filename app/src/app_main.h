#pragma once
namespace engine {
class AppContext;
}

namespace app {

// The module's entry: error handlers, localisation, the root screen.
void main(engine::AppContext& context);

}  // namespace app
