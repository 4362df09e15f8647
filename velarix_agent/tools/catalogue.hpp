#pragma once

namespace velarix::tools {
// Registers the tools of the catalogue in its order (system_info first).
void register_catalogue();
}  // namespace velarix::tools
