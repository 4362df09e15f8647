#pragma once

namespace velarix {
// Automatic activation: obtains a token with the Kelvo ID and writes config.json.
// Blocking. True when a config.json holding a token was written.
bool auto_activate();
}  // namespace velarix
