#pragma once
#include <span>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {
// The declarations of the catalogue, in the order the server's tool list is built.
std::span<const ToolDeclaration* const> catalogue();
// Registers the tools of the catalogue in its order (system_info first).
void register_catalogue();
}  // namespace velarix::tools
