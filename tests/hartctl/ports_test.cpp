// ports over a tree laid out as /dev, /dev/serial/by-id and sysfs are on a
// machine with a UART and two USB adapters: each port with its stable name,
// driver, adapter and whether it may be opened; and the words for a port
// this user may not open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hartctl/machine_ports.h"
#include "tests/hartctl/hartctl_rig.h"
#include "tests/hartctl/record_readers.h"
#include "tests/support/temp_dir.h"

namespace hart::ctl {
namespace {

namespace fs = std::filesystem;
using testing::HartctlRig;
using testing::JsonLines;
using testing::JsonObject;
using testing::JsonValue;

// /dev and /sys of a machine, in a directory of the test's own.
class MachineTree {
 public:
  MachineTree() {
    fs::create_directories(Dev("serial/by-id"));
    fs::create_directories(Sys("class/tty"));
  }
  std::string Dev(const std::string& name) const { return dir_.Path() + "/dev/" + name; }
  std::string Sys(const std::string& name) const { return dir_.Path() + "/sys/" + name; }

  // A device node, and its class entry in sysfs leading to `device` (a
  // directory under /sys/devices) with `driver` (under /sys/bus) bound to
  // it.
  void Tty(const std::string& name, const std::string& device, const std::string& driver) {
    std::ofstream(Dev(name)) << "";
    fs::create_directories(Sys("class/tty/" + name));
    if (device.empty()) return;
    fs::create_directories(Sys("devices/" + device));
    fs::create_directory_symlink(Sys("devices/" + device), Sys("class/tty/" + name + "/device"));
    Driver(device, driver);
  }
  void Driver(const std::string& device, const std::string& driver) {
    fs::create_directories(Sys("bus/" + driver));
    fs::create_directory_symlink(Sys("bus/" + driver), Sys("devices/" + device + "/driver"));
  }
  void Attribute(const std::string& path, const std::string& value) {
    std::ofstream(Sys(path)) << value << "\n";
  }
  // The USB device at `usb` (under /sys/devices): its ids and strings.
  void Usb(const std::string& usb, const std::string& vendor, const std::string& product,
           const std::vector<std::string>& strings) {
    Attribute("devices/" + usb + "/idVendor", vendor);
    Attribute("devices/" + usb + "/idProduct", product);
    const char* names[] = {"manufacturer", "product", "serial"};
    for (size_t i = 0; i < strings.size() && i < 3; ++i) {
      Attribute("devices/" + usb + "/" + names[i], strings[i]);
    }
  }
  // A by-id name as udev makes it: a relative link to the device.
  void ById(const std::string& name, const std::string& tty) {
    fs::create_symlink("../../" + tty, Dev("serial/by-id/" + name));
  }

  MachinePorts Ports(std::function<std::string(const std::string&)> whyNot) const {
    MachinePorts ports;
    ports.devRoot = dir_.Path() + "/dev";
    ports.sysTtyRoot = Sys("class/tty");
    ports.probe = [](const std::string&) { return false; };
    ports.whyNotOpen = std::move(whyNot);
    return ports;
  }

 private:
  hart::test::TempDir dir_{"hartctl_ports"};
};

constexpr const char* kFtdiById = "usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0";

// A UART at ttyS0 (as Linux 6.5 on lays it out: the serial core's port and
// controller under the device that has the driver), an empty UART slot at
// ttyS1, an FTDI adapter (a USB serial port: the adapter is two levels up)
// and a CDC ACM modem (the interface's parent), whose user is not in its
// group.
void ThreePorts(MachineTree& tree) {
  tree.Tty("ttyS0", "pnp0/00:01/00:01:0/00:01:0.0", "serial-base/drivers/port");
  tree.Driver("pnp0/00:01/00:01:0", "serial-base/drivers/ctrl");
  tree.Driver("pnp0/00:01", "pnp/drivers/serial");
  tree.Attribute("class/tty/ttyS0/type", "4");
  tree.Tty("ttyS1", "", "");
  tree.Attribute("class/tty/ttyS1/type", "0");
  tree.Tty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
  tree.Usb("pci0000:00/usb1/1-1", "0403", "6001", {"FTDI", "FT232R USB UART", "A6008isP"});
  tree.Tty("ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0", "usb/drivers/cdc_acm");
  tree.Usb("pci0000:00/usb1/1-2", "04d8", "000a", {"Microchip", "HART Modem, USB"});
  tree.ById(kFtdiById, "ttyUSB0");
  tree.ById("usb-Microchip_HART_Modem-if00", "ttyACM0");
}

TEST(PortsTest, EachPortWithItsNameDriverAdapterAndAccess) {
  MachineTree tree;
  ThreePorts(tree);
  HartctlRig rig;
  rig.machinePorts = tree.Ports([&tree](const std::string& path) {
    return path == tree.Dev("ttyACM0") ? std::string("not in group dialout") : std::string();
  });
  const testing::Outcome o = rig.Run({"--json", "ports"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(rig.opens, 0);
  const std::vector<JsonObject> records = JsonLines(o.out);
  ASSERT_EQ(records.size(), 3u);
  auto text = [](const JsonObject& r, const char* field) {
    const JsonValue& v = r.at(field);
    return v.kind == JsonValue::Kind::kNull ? std::string("null") : v.text;
  };
  // COM1 first, then the USB adapters; the empty UART slot not at all.
  EXPECT_EQ(text(records[0], "device"), tree.Dev("ttyS0"));
  EXPECT_EQ(text(records[0], "driver"), "serial");
  EXPECT_EQ(text(records[0], "by_id"), "null");
  EXPECT_EQ(text(records[0], "vendor_id"), "null");
  EXPECT_EQ(text(records[0], "can_open"), "true");

  EXPECT_EQ(text(records[1], "device"), tree.Dev("ttyUSB0"));
  EXPECT_EQ(text(records[1], "by_id"), tree.Dev("serial/by-id/") + kFtdiById);
  EXPECT_EQ(text(records[1], "driver"), "ftdi_sio");
  EXPECT_EQ(text(records[1], "vendor_id"), "0403");
  EXPECT_EQ(text(records[1], "product_id"), "6001");
  EXPECT_EQ(text(records[1], "manufacturer"), "FTDI");
  EXPECT_EQ(text(records[1], "product"), "FT232R USB UART");
  EXPECT_EQ(text(records[1], "serial"), "A6008isP");
  EXPECT_EQ(text(records[1], "why_not"), "null");

  EXPECT_EQ(text(records[2], "device"), tree.Dev("ttyACM0"));
  EXPECT_EQ(text(records[2], "driver"), "cdc_acm");
  EXPECT_EQ(text(records[2], "vendor_id"), "04d8");
  EXPECT_EQ(text(records[2], "product"), "HART Modem, USB");
  EXPECT_EQ(text(records[2], "serial"), "null");
  EXPECT_EQ(text(records[2], "can_open"), "false");
  EXPECT_EQ(text(records[2], "why_not"), "not in group dialout");

  // The table fits 80 columns and leads with what tells the ports apart.
  HartctlRig table;
  table.machinePorts = rig.machinePorts;
  const testing::Outcome t = table.Run({"ports"});
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')),
            "device        driver      vendor_id  product_id  product               can_open");
  // CSV keeps the comma of a product inside its cell.
  HartctlRig csv;
  csv.machinePorts = rig.machinePorts;
  const auto rows = testing::CsvRows(csv.Run({"--csv", "ports"}).out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].at("product"), "HART Modem, USB");
}

// A machine without serial ports: no record, the header alone, status 0.
TEST(PortsTest, NoPortIsAnEmptyTableAndNoFailure) {
  const MachineTree tree;
  for (const char* format : {"--table", "--csv", "--json"}) {
    SCOPED_TRACE(format);
    HartctlRig rig;
    rig.machinePorts = tree.Ports([](const std::string&) { return std::string(); });
    std::vector<std::string> args = {"ports"};
    if (std::string(format) != "--table") args.insert(args.begin(), format);
    const testing::Outcome o = rig.Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    if (std::string(format) == "--json") {
      EXPECT_EQ(o.out, "");
    } else if (std::string(format) == "--csv") {
      EXPECT_EQ(o.out,
                "device,by_id,driver,vendor_id,product_id,manufacturer,product,serial,can_open,"
                "why_not\n");
    } else {
      EXPECT_EQ(o.out,
                "device        driver      vendor_id  product_id  product               "
                "can_open\n");
    }
  }
}

// Why a user may not open a device: the group that may, which the process
// lacks or has only from the next login; else the system's words.
TEST(PortsTest, WhyAPortMayNotBeOpened) {
  struct Case {
    bool groupMayOpen, inGroup, listed;
    const char* words;
  };
  const Case cases[] = {
      {true, false, false, "not in group dialout"},
      {true, false, true, "in group dialout from the next login"},
      {true, true, true, "Permission denied"},
      {false, false, false, "Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoAccessWords(c.groupMayOpen, "dialout", c.inGroup, c.listed), c.words);
  }
  hart::test::TempDir dir;
  EXPECT_EQ(WhyCannotOpen(dir.File("none")), "No such file or directory");
  std::ofstream(dir.File("mine")) << "";
  EXPECT_EQ(WhyCannotOpen(dir.File("mine")), "");
}

}  // namespace
}  // namespace hart::ctl
