// check_services on Linux: systemctl's recorded answers when systemd runs; the unit files
// and init scripts of trees the tests build when it does not, their enabled states checked
// against systemctl --root where this machine has systemctl.
#include <gtest/gtest.h>

#include <filesystem>

#include "posture_support.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace vx_unit_check_services_linux {

using namespace velarix;
using namespace velarix::tools;
using vx_test::output;
using vx_test::posture_fixture;
using vx_test::TempTree;
namespace fs = std::filesystem;

namespace {

// Asks for loaded units, inactive ones included. Without legend and pager the output is just unit
// lines, which is what the name parser expects. The runner matches the whole argv, so the order of
// the options counts as well.
const std::vector<std::string> LIST_UNITS = {"systemctl", "list-units",  "--type=service", "--all",
                                             "--plain",   "--no-legend", "--no-pager"};
// Adds services that are installed but not loaded, which list-units does not report.
const std::vector<std::string> LIST_FILES = {"systemctl", "list-unit-files", "--type=service",
                                             "--plain",   "--no-legend",     "--no-pager"};

// The names follow "--" so that none can be taken for an option. Their order is part of the argv,
// so a scripted answer is found only if the tool asks for the same units in the same order.
std::vector<std::string> show_argv(const std::vector<std::string>& names) {
  std::vector<std::string> argv = {
      "systemctl", "show", "--no-pager",
      "--property=Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,User,"
      "DynamicUser",
      "--"};
  argv.insert(argv.end(), names.begin(), names.end());
  return argv;
}

// Points the host's file system root at the test's tree, so the tool looks for units, scripts and
// the systemd marker there and not on the real machine. The host holds only the path, so the tree
// has to stay in place while the host is used.
Host linux_host(const TempTree& t) {
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = t.root().string();
  return h;
}

json run(Host& h, json params) {
  return vx_test::run_tool(CHECK_SERVICES_TOOL, h, std::move(params));
}

std::vector<std::string> names(const json& r) {
  std::vector<std::string> out;
  for (const auto& s : r["services"]) out.push_back(s["name"].get<std::string>());
  return out;
}

// The order in which the tool must ask, not the order of its results. Loaded units come first, up
// to systemd-timesyncd.service; rsync.service and ssh.service follow because only the unit file
// listing knows them.
const std::vector<std::string> SHOWN = {"apt-daily.service",
                                        "cron.service",
                                        "dbus.service",
                                        "display-manager.service",
                                        "getty@tty1.service",
                                        "networkd-dispatcher.service",
                                        "nginx.service",
                                        "systemd-journald.service",
                                        "systemd-timesyncd.service",
                                        "rsync.service",
                                        "ssh.service"};

// A tree where systemd runs, and its systemctl answering with recorded outputs.
Host running_systemd(const TempTree& t) {
  // This directory is what marks systemd as running. Without it the tool reads unit files from
  // disk and calls no systemctl, as the later tests rely on.
  t.dir("run/systemd/system");
  Host h = linux_host(t);
  ScriptedRunner& runner = fakes_of(h).runner;
  runner.on(LIST_UNITS, output(posture_fixture("systemctl_list_units.txt")));
  runner.on(LIST_FILES, output(posture_fixture("systemctl_list_unit_files.txt")));
  runner.on(show_argv(SHOWN), output(posture_fixture("systemctl_show.txt")));
  return h;
}

}  // namespace

TEST(CheckServicesLinux, RunningSystemdThroughSystemctl) {
  TempTree t;
  Host h = running_systemd(t);

  // Default: the running ones, sorted by name; every unit systemctl knows is asked about
  // once, loaded ones first, then the unit files that are not loaded (templates left out).
  const json running = run(h, json::object());
  EXPECT_EQ(running["filter"], "running");
  EXPECT_EQ(names(running),
            (std::vector<std::string>{"cron.service", "dbus.service", "getty@tty1.service",
                                      "systemd-journald.service", "systemd-timesyncd.service"}));
  // The full text pins the nine fields of a Linux service and their order. The last three keep
  // systemd's own words beside the translated status.
  EXPECT_EQ(
      json_text(running["services"][0]),
      R"({"name": "cron.service", "display_name": "Regular background program processing daemon", "status": "running", "start_type": "enabled", "pid": 612, "username": "root", "load_state": "loaded", "active_state": "active", "sub_state": "running"})");
  EXPECT_EQ(running["services"][1]["username"], "messagebus");
  EXPECT_EQ(running["services"][4]["username"], "systemd-timesyncd");  // DynamicUser=yes
  // Examined before the later runs add calls of their own. One run makes three calls: the two
  // listings, then a single show for all eleven names rather than one process per unit.
  const auto& calls = fakes_of(h).runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].argv, show_argv(SHOWN));
  EXPECT_EQ(calls[2].options.timeout, std::chrono::seconds(15));

  // Every state word in the filter's terms.
  const json all = run(h, json{{"state", "all"}});
  EXPECT_EQ(all["total_services"], SHOWN.size());
  // Collects status and PID by name so the checks below do not depend on positions. The PID stays
  // JSON because a service without a process has null there.
  std::map<std::string, std::pair<std::string, json>> by_name;
  for (const auto& s : all["services"])
    by_name[s["name"].get<std::string>()] = {s["status"].get<std::string>(), s["pid"]};
  EXPECT_EQ(by_name["networkd-dispatcher.service"].first, "stopped");  // failed
  EXPECT_EQ(by_name["nginx.service"].first, "start_pending");          // activating
  EXPECT_EQ(by_name["apt-daily.service"], std::make_pair(std::string("stopped"), json(nullptr)));
  // "stopped" covers failed units as well as inactive ones. With five running and five stopped,
  // nginx.service is the one of the eleven in neither list, since it is still starting.
  const json stopped = run(h, json{{"state", "stopped"}});
  EXPECT_EQ(names(stopped), (std::vector<std::string>{
                                "apt-daily.service", "display-manager.service",
                                "networkd-dispatcher.service", "rsync.service", "ssh.service"}));
  EXPECT_EQ(stopped["services"][1]["start_type"], "");  // not-found: no unit file state

  // The name filter searches the unit name and the description.
  EXPECT_EQ(names(run(h, json{{"state", "all"}, {"filter_name", "TIME"}})),
            std::vector<std::string>{"systemd-timesyncd.service"});
  EXPECT_EQ(names(run(h, json{{"state", "all"}, {"filter_name", "secure shell"}})),
            std::vector<std::string>{"ssh.service"});
}

TEST(CheckServicesLinux, SystemctlFailures) {
  TempTree t;
  Host h = running_systemd(t);
  ScriptedRunner& runner = fakes_of(h).runner;
  // The unit listing still answers, yet one failed listing fails the whole request: the tool
  // returns an error rather than a partial list. The trailing newline of the standard error text
  // is trimmed.
  runner.on(LIST_FILES, output("", 1, "Failed to connect to bus: No such file or directory\n"));
  EXPECT_EQ(
      run(h, json::object()),
      json({{"error", "systemctl failed: Failed to connect to bus: No such file or directory"}}));
  // The file listing is still set to fail from the step above, so the timeout text in the result
  // shows that the unit listing's failure is the one reported.
  runner.fail(LIST_UNITS, std::make_exception_ptr(TimeoutError("timed out after 15 seconds")));
  EXPECT_EQ(run(h, json::object()),
            json({{"error", "systemctl failed: timed out after 15 seconds"}}));
}

TEST(CheckServicesLinux, ShowAndListParsing) {
  // Blank lines separate the blocks, and several in a row count as one break. MainPID=0 means no
  // main process and gives an empty value. Lines split at the first "=", so the description keeps
  // its own equals sign.
  const auto shown = parse_systemctl_show(
      "Id=a.service\nMainPID=0\nUser=\n\n\nId=b.service\nMainPID=77\n"
      "Description=with = sign\n\nMainPID=5\n");
  ASSERT_EQ(shown.size(), 2u);  // a block without Id is no unit
  EXPECT_FALSE(shown[0].pid.has_value());
  // The fallback of -1 turns a missing PID into a failed comparison instead of an exception that
  // would end the test.
  EXPECT_EQ(shown[1].pid.value_or(-1), 77);
  EXPECT_EQ(shown[1].description, "with = sign");
  // A leading bullet or asterisk is skipped, so the name may be the second word on a line. The
  // template getty@.service is dropped because it names no concrete unit, and the blank line
  // yields nothing.
  EXPECT_EQ(systemctl_unit_names("\xe2\x97\x8f x.service loaded failed failed X\n* y.service a b\n"
                                 "  getty@.service enabled\n\nz.service static -\n"),
            (std::vector<std::string>{"x.service", "y.service", "z.service"}));
}

// No systemd running: the unit files on disk, states unknown, the enabled state from the
// links, exactly as systemctl --root computes it offline.
TEST(CheckServicesLinux, UnitFilesOnDiskAgreeWithSystemctlRoot) {
  TempTree t;
  // Writes below lib, where packaged units live, which leaves etc free for the links and the
  // drop-in that override them.
  auto unit = [&](const std::string& name, const std::string& body) {
    t.file("lib/systemd/system/" + name, body);
  };
  // Shared by the units that can be enabled. What then sets their states apart is which of them
  // systemctl is told to enable or mask further down.
  const std::string install = "[Install]\nWantedBy=multi-user.target\n";
  unit("multi-user.target", "[Unit]\nDescription=Multi-User\n");
  unit("getty.target", "[Unit]\nDescription=Getty\n");
  // The alias matters for the count below: enabling this unit also creates a link named
  // httpd.service, which is listed as a service of its own.
  unit("web.service",
       "[Unit]\nDescription=Web server\n[Service]\nExecStart=/usr/sbin/web\nUser=www-data\n" +
           install + "Alias=httpd.service\n");
  // Can be enabled but never is, so it stands for the disabled state.
  unit("off.service", "[Service]\nExecStart=/bin/off\n" + install);
  // Has no [Install] section, so there is nothing to enable.
  unit("part.service", "[Service]\nExecStart=/bin/part\n");
  // Its [Install] section has only Also=, which names another unit and gives this one no link of
  // its own.
  unit("helper.service", "[Service]\nExecStart=/bin/helper\n[Install]\nAlso=web.service\n");
  unit("hidden.service", "[Service]\nExecStart=/bin/hidden\n" + install);
  unit("dyn.service", "[Service]\nDynamicUser=yes\nExecStart=/bin/dyn\n" + install);
  unit("getty@.service",
       "[Unit]\nDescription=Getty on %I\n[Service]\nExecStart=/sbin/agetty %I\n"
       "[Install]\nWantedBy=getty.target\n");
  // The drop-in lies under etc while its unit lies under lib, so the tool has to merge settings
  // across directories to find the user.
  t.file("etc/systemd/system/dyn.service.d/user.conf", "[Service]\nDynamicUser=no\nUser=dynamo\n");

  Host h = linux_host(t);
  // With --root, systemctl works on the files of this tree and needs no running manager.
  const std::string root_flag = "--root=" + t.root().string();
  const fs::path systemctl = "/usr/bin/systemctl";
  // Checks the real machine, not the tree. systemctl both creates the links and supplies the
  // expected states, so without it there is nothing to compare with.
  if (!fs::exists(systemctl)) GTEST_SKIP() << "no systemctl on this machine";
  // A real process runner, kept apart from the host's scripted one. That way the final check can
  // still prove that the tool itself started no command.
  auto runner = make_process_runner();
  auto systemctl_run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{systemctl.string(), root_flag};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.timeout = std::chrono::seconds(30);
    const RunResult r = runner->run(argv, o);
    // EXPECT is needed here because the ASSERT macros return void and cannot be used in a lambda
    // that returns a string.
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
    return r.stdout_bytes;
  };
  systemctl_run({"enable", "web.service", "getty@tty2.service", "dyn.service"});
  // Masking links the name under etc to /dev/null, which takes precedence over the unit file under
  // lib.
  systemctl_run({"mask", "hidden.service"});

  std::map<std::string, std::string> want;  // systemctl's own view of the states
  for (const auto& line : output_lines(systemctl_run(
           {"list-unit-files", "--type=service", "--plain", "--no-legend", "--no-pager"}))) {
    const auto f = split_white(line);
    // The first column is the name and the second the state. Names containing "@." are templates,
    // which the tool does not list as services.
    if (f.size() >= 2 && f[0].find("@.") == std::string::npos) want[f[0]] = f[1];
  }
  // Seven are the six plain service files, web, off, part, helper, hidden and dyn, plus the alias
  // httpd.service.
  ASSERT_EQ(want.size(), 7u) << json(want).dump();

  const json r = run(h, json{{"state", "all"}});
  std::map<std::string, std::string> got;
  for (const auto& s : r["services"]) {
    EXPECT_EQ(s["status"], "unknown");
    EXPECT_EQ(s["active_state"], "unknown");
    EXPECT_EQ(s["pid"], nullptr);
    // The instance is left out of the comparison because systemctl's list has no line for it; its
    // fields are checked separately below.
    if (s["name"] != "getty@tty2.service")
      got[s["name"].get<std::string>()] = s["start_type"].get<std::string>();
  }
  // Comparing whole maps catches a missing or extra service as well as a wrong state.
  EXPECT_EQ(got, want);
  for (const auto& s : r["services"]) {
    if (s["name"] == "web.service") {
      EXPECT_EQ(s["display_name"], "Web server");
      EXPECT_EQ(s["username"], "www-data");
    }
    if (s["name"] == "dyn.service") {
      EXPECT_EQ(s["username"], "dynamo");  // the drop-in wins
    }
    if (s["name"] == "hidden.service") {
      EXPECT_EQ(s["load_state"], "masked");
    }
    if (s["name"] == "getty@tty2.service") {
      EXPECT_EQ(s["start_type"], "enabled");  // an instance exists only as its link
      EXPECT_EQ(s["display_name"], "Getty on %I");
    }
  }
  // The default filter keeps running services, and none is known to run.
  EXPECT_EQ(run(h, json::object())["total_services"], 0);
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());
}

// Init scripts: the services themselves where there is no systemd; beside systemd, those no
// unit replaces, named as its generator names them.
TEST(CheckServicesLinux, SysvInitScripts) {
  // The tree starts without the systemd marker and without unit files, so the init scripts are the
  // only source of services.
  TempTree t;
  t.file("etc/init.d/apache2",
         "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: apache2\n# Short-Description: Apache2 web "
         "server\n"
         "### END INIT INFO\n");
  // Has no header block, so the script's file name also serves as its display name.
  t.file("etc/init.d/hwclock.sh", "#!/bin/sh\n");
  t.file("etc/init.d/README", "docs\n");
  // Starts with the same line as hwclock.sh but is not listed, so it is not the content that rules
  // it out.
  t.file("etc/init.d/skeleton", "#!/bin/sh\n");
  fs::create_directories(t.root() / "etc/rc2.d");
  // An S link means the script is started in that runlevel and counts as enabled; the K link below
  // means it is stopped there, so hwclock.sh is disabled.
  fs::create_symlink("../init.d/apache2", t.root() / "etc/rc2.d/S01apache2");
  fs::create_symlink("../init.d/hwclock.sh", t.root() / "etc/rc2.d/K01hwclock.sh");
  Host h = linux_host(t);
  const json plain = run(h, json{{"state", "all"}});
  EXPECT_EQ(
      json_text(plain),
      R"({"total_services": 2, "filter": "all", "services": [)"
      R"({"name": "apache2", "display_name": "Apache2 web server", "status": "unknown", "start_type": "enabled", "pid": null, "username": "root", "load_state": "sysv", "active_state": "unknown", "sub_state": "unknown"}, )"
      R"({"name": "hwclock.sh", "display_name": "hwclock.sh", "status": "unknown", "start_type": "disabled", "pid": null, "username": "root", "load_state": "sysv", "active_state": "unknown", "sub_state": "unknown"}]})");

  // A single unit file is enough to switch the naming. The apache2 script gives way to the unit of
  // that name, so it appears once, and hwclock.sh loses its .sh suffix and becomes
  // hwclock.service.
  t.file("lib/systemd/system/apache2.service", "[Unit]\nDescription=The Apache HTTP Server\n");
  EXPECT_EQ(names(run(h, json{{"state", "all"}})),
            (std::vector<std::string>{"apache2.service", "hwclock.service"}));
}

// This machine with the real root (no systemd runs here): the unit files on disk.
TEST(CheckServicesLinux, RealMachine) {
  Host h = fake_host("Linux", {}, "/root", 0);
  // Replaces the scripted runner, and fs_root keeps its default, so the tool sees the actual
  // machine.
  h.runner = make_process_runner();
  const json r = run(h, json{{"state", "all"}});
  // Stops here if the tool returned an error object, since the checks below need the list. What
  // the machine has installed is unknown, so just the shape is tested: a matching total and nine
  // fields per service.
  ASSERT_TRUE(r.contains("services")) << r.dump();
  EXPECT_EQ(r["total_services"], r["services"].size());
  for (const auto& s : r["services"]) EXPECT_EQ(s.size(), 9u) << s.dump();
}

}  // namespace vx_unit_check_services_linux
