// Hardware profile: value cleaning, the virtual-machine test, the parsers and the Linux
// collector over temp folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velarix_agent/inventory/hardware.hpp"
#include "velarix_agent/json_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_inventory_hardware {

namespace fs = std::filesystem;
using velarix::json;
using velarix::json_text;
using namespace velarix::inventory;

namespace {

// Turns a missing value into JSON null, so that one comparison serves both the cleaned texts and
// the rows that expect nothing.
json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

using vx_test::TempDir;

}  // namespace

TEST(CleanHwValue, Cases) {
  struct Case {
    json in;
    json out;
  };
  // Placeholders are matched as whole values without regard to case: "123456789" is dropped, but
  // "1234567890" is kept. Values of only zeros and dashes are dropped, while "0001" survives.
  // Numbers become text first, so 42 gives "42" and 0 gives nothing. The two strings with NULs are
  // built with a length, as a literal alone would end at the first NUL; trailing NULs vanish and
  // an inner one becomes a space.
  const Case cases[] = {
      {nullptr, nullptr},
      {"To Be Filled By O.E.M.", nullptr},
      {"to be filled by o.e.m.", nullptr},
      {"TO BE FILLED BY OEM", nullptr},
      {"  Dell   Inc.  ", "Dell Inc."},
      {"0000000000", nullptr},
      {"00-00-00", nullptr},
      {"0001", "0001"},
      {"N/A", nullptr},
      {"n/a ", nullptr},
      {std::string("PF2ABCDE\0\0", 10), "PF2ABCDE"},
      {std::string("A\0B", 3), "A B"},
      {42, "42"},
      {0, nullptr},
      {4.5, "4.5"},
      {"", nullptr},
      {"   \t\n", nullptr},
      {"System Serial Number", nullptr},
      {"Type1ProductConfigId", nullptr},
      {"123456789", nullptr},
      {"1234567890", "1234567890"},
      {"---", nullptr},
      {"Lenovo\xc2\xa0ThinkPad", "Lenovo ThinkPad"},  // no-break space collapses too
  };
  for (const auto& c : cases)
    EXPECT_EQ(opt(_clean_hw_value(c.in)), c.out) << "input " << json_text(c.in);
}

TEST(LooksVirtual, Cases) {
  struct Case {
    std::optional<std::string> manufacturer, model;
    bool expected;
  };
  // Markers are looked for anywhere in the text, in either part and in any letter case. Microsoft
  // as the maker is not enough: the model has to say that it is a virtual machine. With both parts
  // missing, the answer is false, not unknown.
  const Case cases[] = {
      {"QEMU", "Standard PC (Q35 + ICH9, 2009)", true},
      {"Microsoft Corporation", "Virtual Machine", true},
      {"Microsoft Corporation", "VIRTUAL MACHINE", true},
      {"VMware, Inc.", "VMware7,1", true},
      {"innotek GmbH", "VirtualBox", true},
      {std::nullopt, "KVM", true},
      {"Xenon Computers", std::nullopt, true},  // substring test: "xen" counts
      {"LENOVO", "ThinkPad X1 Carbon Gen 9", false},
      {"Dell Inc.", "Latitude 7420", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_looks_virtual({c.manufacturer, c.model}), c.expected)
        << c.manufacturer.value_or("-") << " / " << c.model.value_or("-");
  // Only non-empty parts are joined: no marker can be made of two neighbours' edges.
  EXPECT_FALSE(_looks_virtual({"q", "emu"}));
  // The empty middle part drops out, but the parts left must not touch: run together they would
  // spell "hyper-v".
  EXPECT_FALSE(_looks_virtual({"hyper", "", "-v"}));
}

TEST(Numbers, PositiveAndPercent) {
  struct Case {
    json in;
    json positive;
    json percent;
  };
  // Zero is where the two readings differ: it is no use as a capacity, but a battery can be at 0
  // percent. Only the percent reading takes a "%" sign, and it sets no upper bound, as 42000
  // shows. A boolean is not taken for 1, and "nan" and "inf" are refused although number parsers
  // commonly accept them.
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {0, nullptr, 0.0},
      {-5, nullptr, nullptr},
      {"42000", 42000.0, 42000.0},
      {" 12.5 ", 12.5, 12.5},
      {"87%", nullptr, 87.0},
      {"0%", nullptr, 0.0},
      {"87.25 %", nullptr, 87.2},  // 87.25 is stored as 87.25 exactly: ties to even
      {"abc", nullptr, nullptr},
      {"", nullptr, nullptr},
      {true, nullptr, nullptr},
      {"nan", nullptr, nullptr},
      {"inf", nullptr, nullptr},
      {"1e3", 1000.0, 1000.0},
  };
  for (const auto& c : cases) {
    auto p = _positive_number(c.in);
    auto q = _percent_to_float(c.in);
    // A missing result is turned into null, so it can be told from a result of 0.0.
    EXPECT_EQ(p ? json(*p) : json(nullptr), c.positive) << json_text(c.in);
    EXPECT_EQ(q ? json(*q) : json(nullptr), c.percent) << json_text(c.in);
  }
}

TEST(ParseHardwareWindows, IdentityAndBattery) {
  json data = json::parse(
      R"({"Manufacturer":"LENOVO","Model":"20XWCTO1WW","SerialNumber":"PF2ABCDE\u0000",)"
      R"("DesignedCapacity":42000,"FullChargedCapacity":37800,"CycleCount":123.7})");
  // Both parsers read the same reply, each taking only its own keys: the battery figures do not
  // appear here, nor the identity below.
  EXPECT_EQ(json_text(_parse_hardware_windows(data)),
            R"({"manufacturer": "LENOVO", "model": "20XWCTO1WW", "serial_number": "PF2ABCDE"})");
  // Health is 37800 / 42000 = 0.9, so 90.0.
  EXPECT_EQ(json_text(_parse_battery_windows(data)),
            R"({"health_percent": 90.0, "design_capacity": 42000, "full_charge_capacity": 37800, )"
            R"("capacity_unit": "mWh", "cycle_count": 123})");
  // A reply that is not an object gives an empty identity, and so does an array holding one good
  // object: it is not unpacked. The battery parser answers null in such a case.
  EXPECT_EQ(_parse_hardware_windows(json(42)), json::object());
  EXPECT_EQ(_parse_hardware_windows(json::array({data})), json::object());
  EXPECT_TRUE(_parse_battery_windows(json("x")).is_null());
}

TEST(ParseBatteryWindows, Cases) {
  struct Case {
    const char* reply;
    const char* battery;  // JSON text, "null" for none
  };
  // Health is worked out before the capacities are rounded: 2.5 / 3 gives 83.3, while the rounded
  // 2 / 3 would give 66.7. Halves go to the even neighbour, so 2.5 becomes 2 and 49999.5 becomes
  // 50000. Capacities may arrive as text. A cycle count of 0 is left out, and when neither a pair
  // of capacities nor a count remains, the battery is null.
  const Case cases[] = {
      // A zero design capacity is not a capacity: no pair and no health.
      {R"({"DesignedCapacity":0,"FullChargedCapacity":37800,"CycleCount":5})",
       R"({"cycle_count": 5})"},
      {R"({"DesignedCapacity":42000,"FullChargedCapacity":37800,"CycleCount":0})",
       R"({"health_percent": 90.0, "design_capacity": 42000, "full_charge_capacity": 37800, "capacity_unit": "mWh"})"},
      {R"({"DesignedCapacity":0,"FullChargedCapacity":37800,"CycleCount":0})", "null"},
      {R"({"DesignedCapacity":null,"FullChargedCapacity":null,"CycleCount":null})", "null"},
      {R"({"DesignedCapacity":"50000","FullChargedCapacity":"49999.5"})",
       R"({"health_percent": 100.0, "design_capacity": 50000, "full_charge_capacity": 50000, "capacity_unit": "mWh"})"},
      {R"({"DesignedCapacity":3,"FullChargedCapacity":2.5})",
       R"({"health_percent": 83.3, "design_capacity": 3, "full_charge_capacity": 2, "capacity_unit": "mWh"})"},
      {R"({})", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(_parse_battery_windows(json::parse(c.reply))), c.battery) << c.reply;
}

TEST(ParseHardwareMacos, ModelNaming) {
  struct Case {
    const char* items;
    const char* expected;
  };
  // The identifier goes in brackets after the name, unless the two differ only in letter case, as
  // "iMac" and "IMAC" do. Without a name the identifier stands alone. "Not Available" is a
  // placeholder, so the serial number becomes null. An empty model counts as none, which is why
  // the search goes on to the fourth item. A lone object in place of the array gives an empty
  // result.
  const Case cases[] = {
      {R"([{"machine_name":"MacBook Air","machine_model":"Mac14,2","serial_number":"C02X"}])",
       R"J({"manufacturer": "Apple", "model": "MacBook Air (Mac14,2)", "serial_number": "C02X"})J"},
      {R"([{"machine_name":"iMac","machine_model":"IMAC","serial_number":"Not Available"}])",
       R"({"manufacturer": "Apple", "model": "iMac", "serial_number": null})"},
      {R"([{"machine_model":"Mac14,2"}])",
       R"({"manufacturer": "Apple", "model": "Mac14,2", "serial_number": null})"},
      // The first item with a model is used; items that are not objects are passed over.
      {R"([7, {"machine_name":"X"}, {"machine_model":"","machine_name":"Y"}, {"machine_model":"M1","machine_name":"Mac mini"}])",
       R"J({"manufacturer": "Apple", "model": "Mac mini (M1)", "serial_number": null})J"},
      {R"([])", "{}"},
      {R"(null)", "{}"},
      {R"({"machine_model":"Mac14,2"})", "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(_parse_hardware_macos(json::parse(c.items))), c.expected) << c.items;
}

TEST(ParseBatteryMacos, Cases) {
  struct Case {
    const char* items;
    const char* expected;
  };
  // A health of "0%" is kept as 0.0, but a cycle count of 0 is dropped, so the two zeros must not
  // be handled alike. An item without health details, or with empty ones, does not end the search:
  // the third item still supplies its condition. A condition of "n/a" is cleaned away and leaves
  // no battery.
  const Case cases[] = {
      {R"([{"sppower_battery_health_info":{"sppower_battery_cycle_count":212,"sppower_battery_health":"Good","sppower_battery_health_maximum_capacity":"87%"}}])",
       R"({"health_percent": 87.0, "cycle_count": 212, "condition": "Good"})"},
      {R"([{"sppower_battery_health_info":{"sppower_battery_health_maximum_capacity":"0%","sppower_battery_cycle_count":0}}])",
       R"({"health_percent": 0.0})"},
      {R"([{"_name":"ac"}, {"sppower_battery_health_info":{}}, {"sppower_battery_health_info":{"sppower_battery_health":"Service Recommended"}}])",
       R"({"condition": "Service Recommended"})"},
      {R"([{"sppower_battery_health_info":{"sppower_battery_health":"n/a"}}])", "null"},
      {R"([{"_name":"sppower_information"}])", "null"},
      {R"(null)", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(_parse_battery_macos(json::parse(c.items))), c.expected) << c.items;
}

TEST(ParseHardwareLinux, FallbacksAndVersion) {
  struct Case {
    SysFiles dmi;
    const char* expected;
  };
  // A nullopt stands for a file that gave no text, and it has the same effect as a name that is
  // not in the map. The board's vendor likewise stands in for the system's. The test for a version
  // already in the model ignores case, so "elitebook 840" is not added. "Rev 1.0" contains a space
  // but finds no model to follow, and it does not become the model itself.
  const Case cases[] = {
      // Without root the product serial is unreadable: the board serial stands in; a
      // generic product name gives way to the board name.
      {{{"sys_vendor", "ASUS"}, {"product_name", "System Product Name"},
        {"board_name", "PRIME B450M-A"}, {"product_serial", std::nullopt},
        {"board_serial", "190436712345678"}},
       R"({"manufacturer": "ASUS", "model": "PRIME B450M-A", "serial_number": "190436712345678"})"},
      {{{"sys_vendor", "LENOVO"}, {"product_name", "20XWCTO1WW"},
        {"product_version", "ThinkPad X1 Carbon Gen 9"}},
       R"J({"manufacturer": "LENOVO", "model": "20XWCTO1WW (ThinkPad X1 Carbon Gen 9)", "serial_number": null})J"},
      // A version without a space, or one the model already contains, is not appended.
      {{{"product_name", "OptiPlex 7090"}, {"product_version", "1.0"}},
       R"({"manufacturer": null, "model": "OptiPlex 7090", "serial_number": null})"},
      {{{"product_name", "HP EliteBook 840 G8 Notebook PC"}, {"product_version", "elitebook 840"}},
       R"({"manufacturer": null, "model": "HP EliteBook 840 G8 Notebook PC", "serial_number": null})"},
      {{{"board_vendor", "Gigabyte"}, {"product_version", "Rev 1.0"}},
       R"({"manufacturer": "Gigabyte", "model": null, "serial_number": null})"},
      {{}, R"({"manufacturer": null, "model": null, "serial_number": null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(_parse_hardware_linux(c.dmi)), c.expected);
}

TEST(ParseBatteryLinux, Cases) {
  struct Case {
    SysFiles files;
    const char* expected;
  };
  // Values are divided by 1000: a charge of 5000000 becomes 5000 mAh, and 4000 / 5000 gives a
  // health of 80.0. For energy, 52000 / 57000 gives 91.2. Unlike on Windows, one capacity without
  // the other is kept, only without a health. An empty charge file counts as absent, so energy is
  // used, whereas "0" settles on charge and yields nothing. A design value of 2500 is 2.5, shown
  // as 2.
  const Case cases[] = {
      {{{"charge_full_design", "5000000"}, {"charge_full", "4000000"}, {"cycle_count", "0"}},
       R"({"health_percent": 80.0, "design_capacity": 5000, "full_charge_capacity": 4000, "capacity_unit": "mAh"})"},
      {{{"energy_full", "45500000"}, {"energy_full_design", std::nullopt}, {"cycle_count", "311"}},
       R"({"full_charge_capacity": 45500, "capacity_unit": "mWh", "cycle_count": 311})"},
      {{{"energy_full", "52000000"}, {"energy_full_design", "57000000"}},
       R"({"health_percent": 91.2, "design_capacity": 57000, "full_charge_capacity": 52000, "capacity_unit": "mWh"})"},
      // Charge files present but zero: charge-based, so the energy files are not used.
      {{{"charge_full", "0"}, {"energy_full", "52000000"}}, "null"},
      {{{"charge_full", ""}, {"energy_full", "52000000"}},
       R"({"full_charge_capacity": 52000, "capacity_unit": "mWh"})"},
      {{{"energy_full_design", "2500"}}, R"({"design_capacity": 2, "capacity_unit": "mWh"})"},
      {{}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(_parse_battery_linux(c.files)), c.expected);
}

TEST(HardwareProfileLinux, CollectorReadsFoldersAndOrdersBatteries) {
  TempDir t;
  // The files end in a line break, as the kernel's own do, so the values must be trimmed before
  // they can match the expected text.
  t.write("dmi/sys_vendor", "LENOVO\n");
  t.write("dmi/product_name", "20XWCTO1WW\n");
  t.write("dmi/product_version", "ThinkPad X1 Carbon Gen 9\n");
  t.write("dmi/board_serial", "L1HF12345\n");
  t.write("dmi/product_serial", "\xff\xfe\n");  // undecodable: no usable text, board serial used
  // BAT0 has nothing usable; BAT1 sorts before BAT10 and BAT2 and supplies the battery.
  t.write("ps/BAT0/charge_full", "0\n");
  // The folders are not created in name order, so the choice of battery has to come from sorting.
  // As text the order is BAT0, BAT1, BAT10, BAT2; a different pick would show in the capacity,
  // since each battery has its own.
  t.write("ps/BAT10/energy_full", "99000000\n");
  t.write("ps/BAT2/energy_full", "88000000\n");
  t.write("ps/BAT1/energy_full", "40000000\n");
  t.write("ps/BAT1/energy_full_design", "50000000\n");
  // The mains adapter sits among the batteries and its name even sorts before theirs, but it has
  // no battery files and must not be taken for one.
  t.write("ps/AC/online", "1\n");
  json p = _hardware_profile_linux(t.path / "dmi", t.path / "ps");
  // Health is 40000 / 50000, so 80.0. There is no "is_virtual" key: this collector returns only
  // the identity and the battery. The product version has spaces and is not in the model, so it is
  // added in brackets.
  EXPECT_EQ(json_text(p),
            "{\"manufacturer\": \"LENOVO\", \"model\": \"20XWCTO1WW (ThinkPad X1 Carbon Gen 9)\", "
            "\"serial_number\": \"L1HF12345\", \"battery\": {\"health_percent\": 80.0, "
            "\"design_capacity\": 50000, \"full_charge_capacity\": 40000, \"capacity_unit\": "
            "\"mWh\"}}");

  // Missing folders are not failures.
  EXPECT_EQ(json_text(_hardware_profile_linux(t.path / "none", t.path / "none")),
            R"({"manufacturer": null, "model": null, "serial_number": null})");
}

TEST(ReadSysFile, MissingAndTrimmed) {
  TempDir t;
  t.write("a", "  value \n");
  // Blanks at both ends go, not just the line break.
  EXPECT_EQ(_read_sys_file(t.path / "a"), "value");
  // An unreadable file is nullopt and raises nothing, which is what lets the Linux parser move on
  // to its fallbacks.
  EXPECT_EQ(_read_sys_file(t.path / "missing"), std::nullopt);
  EXPECT_EQ(_read_sys_file(t.path), std::nullopt);  // a folder is not readable as a file
}

}  // namespace vx_unit_inventory_hardware
