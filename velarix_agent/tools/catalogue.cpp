#include "velarix_agent/tools/catalogue.hpp"

#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"
#include "velarix_agent/tools/kill_process.hpp"
#include "velarix_agent/tools/list_processes/list_processes.hpp"
#include "velarix_agent/tools/registry.hpp"
#include "velarix_agent/tools/run_command.hpp"
#include "velarix_agent/tools/system_info/system_info.hpp"

namespace velarix::tools {

namespace {

// The catalogue, in the order the server's tool list is built. Tools that have not been
// built yet are absent; requests for them get the unknown-tool error.
const ToolDeclaration* const CATALOGUE[] = {
    &SYSTEM_INFO_TOOL,     // 1 system_info
    &LIST_PROCESSES_TOOL,  // 2 list_processes
    // 3 scan_malware
    &CHECK_AUTORUNS_TOOL,  // 4 check_autoruns
    // 5 check_open_ports
    // 6 check_disk_usage
    // 7 clean_temp_files
    &KILL_PROCESS_TOOL,  // 8 kill_process
    // 9 quarantine_file
    &CHECK_UPDATES_TOOL,  // 10 check_updates
    &RUN_COMMAND_TOOL,  // 11 run_command
    &CHECK_SERVICES_TOOL,  // 12 check_services
    &CHECK_FIREWALL_TOOL,  // 13 check_firewall
    // 14 check_network
    // 15 check_users
    // 16 check_installed_software
    // 17 check_browser_extensions
    // 18 check_certificates
    // 19 check_usb_devices
    // 20 check_file_integrity
};

}  // namespace

void register_catalogue() {
  for (const ToolDeclaration* declaration : CATALOGUE) register_tool(*declaration);
}

}  // namespace velarix::tools
