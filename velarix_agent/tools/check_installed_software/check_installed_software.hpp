#pragma once
// check_installed_software: the installed programs, optionally filtered by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckInstalledSoftwareTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  // The request's name filter, lower-cased ("" for none).
  static std::string _name_filter(const json& params);

  // Windows (check_installed_software/windows.cpp).
  static const char* const UNINSTALL_SCRIPT;
  static json _collect_windows(const Host& host, const std::string& filter);

  // macOS (check_installed_software/darwin.cpp).
  static inline const std::vector<std::string> BREW_PATHS = {"/usr/local/bin/brew",
                                                             "/opt/homebrew/bin/brew"};
  static json _collect_macos(const Host& host, const std::string& filter,
                             const std::vector<std::string>& brew_paths = BREW_PATHS);
  static std::vector<json> _applications(std::string_view system_profiler_json, const std::string& filter);
  static std::vector<json> _packages(std::string_view pkgutil_output, const std::string& filter);
  static std::vector<json> _formulae(std::string_view brew_output, const std::string& filter);
  // Whether the root daemon may run this Homebrew executable: it and every folder above it
  // (through links too) belong to root and nobody else can write them (a sticky folder such
  // as /tmp excepted). Anything an ordinary user could replace is never run.
  static bool _brew_trusted(const std::string& path);

  // Linux (check_installed_software/linux.cpp): dpkg's status database, rpm's database, snap and
  // flatpak, each entry with its `source`.
  struct DpkgPackage {
    std::string name, version, architecture, maintainer;
    std::optional<std::int64_t> installed_kib;
  };
  // The installed packages of a dpkg status file, in file order.
  static std::vector<DpkgPackage> _parse_dpkg_status(std::string_view status);
  static const char* const RPM_QUERY_FORMAT;
  static std::vector<json> _rpm_packages(std::string_view output, const std::string& filter);
  static std::vector<json> _snaps(std::string_view output, const std::string& filter);
  static std::vector<json> _flatpaks(std::string_view output, const std::string& filter);
  static json _collect_linux(const Host& host, const std::string& filter);
};

extern const ToolDeclaration CHECK_INSTALLED_SOFTWARE_TOOL;

}  // namespace velarix::tools
