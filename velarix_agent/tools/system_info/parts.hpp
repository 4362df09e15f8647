#pragma once
// The per-OS parts of system_info that the common file dispatches to.

namespace velarix::tools::system_info_parts {

namespace windows {
// The drive whose usage is reported.
inline constexpr const char* SYSTEM_DRIVE = "C:\\";
// Whether the agent runs as the LocalSystem account; false when the token cannot be read.
bool runs_as_local_system();
}  // namespace windows

}  // namespace velarix::tools::system_info_parts
