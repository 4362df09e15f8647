/*
 * Fixes which tools the agent offers and in what order, as one array of pointers to declarations
 * that the tools' own sources define. Reading the list and registering it both go through that
 * array, so the two cannot disagree on content or order. A new tool needs its header included and
 * one row in the array; the row's position decides its place in the list, and the numbers beside
 * the rows are only comments.
 */
#include "velarix_agent/tools/catalogue.hpp"

#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"
#include "velarix_agent/tools/check_disk_usage/check_disk_usage.hpp"
#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"
#include "velarix_agent/tools/check_network/check_network.hpp"
#include "velarix_agent/tools/check_open_ports/check_open_ports.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"
#include "velarix_agent/tools/clean_temp_files/clean_temp_files.hpp"
#include "velarix_agent/tools/kill_process.hpp"
#include "velarix_agent/tools/list_processes/list_processes.hpp"
#include "velarix_agent/tools/quarantine_file/quarantine_file.hpp"
#include "velarix_agent/tools/tool_registry.hpp"
#include "velarix_agent/tools/run_command.hpp"
#include "velarix_agent/tools/scan_malware/scan_malware.hpp"
#include "velarix_agent/tools/system_info/system_info.hpp"

namespace velarix::tools {

namespace {

// The catalogue, in the order the server's tool list is built.
const ToolDeclaration* const CATALOGUE[] = {
    &SYSTEM_INFO_TOOL,              // 1 system_info
    &LIST_PROCESSES_TOOL,           // 2 list_processes
    &SCAN_MALWARE_TOOL,             // 3 scan_malware
    &CHECK_AUTORUNS_TOOL,           // 4 check_autoruns
    &CHECK_PORTS_TOOL,              // 5 check_open_ports
    &CHECK_DISK_TOOL,               // 6 check_disk_usage
    &CLEAN_TEMP_TOOL,               // 7 clean_temp_files
    &KILL_PROCESS_TOOL,             // 8 kill_process
    &QUARANTINE_FILE_TOOL,          // 9 quarantine_file
    &CHECK_UPDATES_TOOL,            // 10 check_updates
    &RUN_COMMAND_TOOL,              // 11 run_command
    &CHECK_SERVICES_TOOL,           // 12 check_services
    &CHECK_FIREWALL_TOOL,           // 13 check_firewall
    &CHECK_NETWORK_TOOL,            // 14 check_network
    &CHECK_USERS_TOOL,              // 15 check_users
    &CHECK_INSTALLED_SOFTWARE_TOOL, // 16 check_installed_software
    &CHECK_BROWSER_EXTENSIONS_TOOL, // 17 check_browser_extensions
    &CHECK_CERTIFICATES_TOOL,       // 18 check_certificates
    &CHECK_USB_DEVICES_TOOL,        // 19 check_usb_devices
    &CHECK_FILE_INTEGRITY_TOOL,     // 20 check_file_integrity
};

}  // namespace

// The span views the static array without copying it, so it stays valid for the whole run and
// takes its length from the number of rows.
std::span<const ToolDeclaration* const> catalogue() { return CATALOGUE; }

void register_catalogue() {
  // Each pointer is dereferenced unchecked, which holds because every row is the address of a
  // declared object. Registration follows the rows from top to bottom, so moving a row changes the
  // order in which register_tool sees the tools.
  for (const ToolDeclaration* declaration : CATALOGUE) register_tool(*declaration);
}

}  // namespace velarix::tools
