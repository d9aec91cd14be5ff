/*
 * Tests how serial ports are found, ordered and labelled, without touching real hardware. A
 * fixture builds a temporary tree that stands in for the device directory and the sysfs tty
 * directory, and the listing and labelling functions take those roots as arguments. A probe
 * callback answers for UARTs that sysfs does not settle, so a test can also see which devices were
 * asked about. The last tests pass paths through the port factory and check the labels that end up
 * in the port map.
 */
#include "link/line/serial_ports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "link/line/serial_backend.h"
#include "link/ports/factory.h"
#include "platform/clock.h"

namespace hart {
namespace {

namespace fs = std::filesystem;

// A fake /dev and /sys/class/tty in a private temporary directory.
class FakeTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string, and
    // afterwards it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "serial_ports_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dev_ = root_ / "dev";
    sys_ = root_ / "sys";
    fs::create_directories(dev_);
    fs::create_directories(sys_);
  }
  void TearDown() override {
    // The overload taking an error code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Creates an empty regular file, so a test device has a name but nothing behind it that could be
  // opened as a serial line.
  void Device(const std::string& name) { std::ofstream(dev_ / name) << ""; }
  void SysType(const std::string& name, const std::string& type) {
    fs::create_directories(sys_ / name);
    std::ofstream(sys_ / name / "type") << type << "\n";
  }
  std::vector<std::string> List(const UartProbe& probe) {
    return ListSerialPorts(dev_.string(), sys_.string(), probe);
  }
  std::string Dev(const std::string& name) { return (dev_ / name).string(); }

  fs::path root_, dev_, sys_;
};

TEST_F(FakeTreeTest, Com1FirstThenUsbAdaptersThenOtherUarts) {
  // The names mix valid devices with near misses: a prefix without a number, a prefix followed by
  // letters, and other terminals. None of the near misses may be listed.
  for (const char* name :
       {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS10", "ttyUSB1", "ttyUSB0", "ttyUSB10", "ttyUSB2",
        "ttyACM0", "ttyS", "ttySx", "ttyUSB", "tty0", "ttyACMfoo", "console"}) {
    Device(name);
  }
  SysType("ttyS0", "4");
  SysType("ttyS1", "0");  // a UART slot with nothing behind it
  SysType("ttyS2", "4");
  SysType("ttyS10", "1");
  // ttyS3 has no sysfs entry: the probe decides.
  std::vector<std::string> probed;
  const UartProbe probe = [&](const std::string& path) {
    probed.push_back(path);
    return path == Dev("ttyS3");
  };
  // Numbers are compared as numbers, so ttyUSB10 follows ttyUSB2, where a plain string sort would
  // put it right after ttyUSB1. ttyS1 is missing because its sysfs type is 0.
  const std::vector<std::string> expected = {Dev("ttyS0"),   Dev("ttyUSB0"),  Dev("ttyUSB1"),
                                             Dev("ttyUSB2"), Dev("ttyUSB10"), Dev("ttyACM0"),
                                             Dev("ttyS2"),   Dev("ttyS3"),    Dev("ttyS10")};
  EXPECT_EQ(List(probe), expected);
  // Where sysfs says, the device is not opened to ask.
  EXPECT_EQ(probed, std::vector<std::string>{Dev("ttyS3")});
}

TEST_F(FakeTreeTest, OrderAndPresenceCases) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::map<std::string, std::string> sysTypes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing at all", {}, {}, {}},
      {"no UART at ttyS0: a USB adapter comes first",
       {"ttyS0", "ttyS1", "ttyUSB0"},
       {{"ttyS0", "0"}, {"ttyS1", "4"}},
       {"ttyUSB0", "ttyS1"}},
      {"UART slots without UARTs only", {"ttyS0", "ttyS1"}, {{"ttyS0", "0"}, {"ttyS1", "0"}}, {}},
      {"unreadable type falls back to the probe (which says no)",
       {"ttyS0"},
       {{"ttyS0", "garbage"}},
       {}},
      {"ACM adapters after USB ones",
       {"ttyACM1", "ttyUSB3", "ttyACM0"},
       {},
       {"ttyUSB3", "ttyACM0", "ttyACM1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already made one tree for the whole test. Replacing it before each case
    // keeps devices of an earlier row from leaking into the next; the tree of the last row is left
    // to the fixture's own TearDown.
    TearDown();
    SetUp();
    for (const std::string& d : c.devices) Device(d);
    for (const auto& [name, type] : c.sysTypes) SysType(name, type);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back(Dev(e));
    // The probe always says no, yet the ACM and USB row, which has no sysfs types, still expects
    // its devices: the probe's answer matters for ttyS names only.
    EXPECT_EQ(List([](const std::string&) { return false; }), expected);
  }
}

TEST(SerialPortsTest, MissingRootsGiveNoPorts) {
  EXPECT_TRUE(ListSerialPorts("/nonexistent-dev-root", "/nonexistent-sys-root", nullptr).empty());
}

// The port map as the port factory fills it from serial devices.
int FillPortMap(PortMap& map, const std::vector<std::string>& paths, Clock& clock,
                const std::string& sysTtyRoot = "/nonexistent-sys-class-tty") {
  PortWiring wiring;
  wiring.clock = &clock;
  // The default root does not exist, so labels stay bare paths whatever adapters the machine
  // running the test has.
  wiring.sysTtyRoot = sysTtyRoot;
  std::vector<PortName> ports;
  for (const std::string& path : paths) ports.push_back(SerialPortName(path));
  return FillPorts(map, ports, wiring);
}

TEST(SerialPortsTest, FillPortMapTakesAtMostFourInOrder) {
  VirtualClock clock;
  PortMap map;
  const std::vector<std::string> paths = {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                          "/dev/ttyACM0", "/dev/ttyS1"};
  // Five paths go in and four rows are filled; the fifth, /dev/ttyS1, is dropped.
  EXPECT_EQ(FillPortMap(map, paths, clock), 4);
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(map.Label(row), paths[static_cast<size_t>(row)]);
  }

  PortMap two;
  EXPECT_EQ(FillPortMap(two, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, clock), 2);
  EXPECT_EQ(two.Label(1), "/dev/ttyUSB1");
  EXPECT_EQ(two.Label(2), "");
}

// sysfs links each tty to its device, and the device to its driver: for a
// USB serial adapter the usb-serial port device, for a CDC modem the USB
// interface.
TEST_F(FakeTreeTest, UsbAdaptersAreLabelledWithTheirDriver) {
  auto driverOf = [this](const std::string& tty, const std::string& target) {
    fs::create_directories(sys_ / tty / "device");
    // The link target need not exist, so the driver name has to come from the text of the link,
    // such as ftdi_sio at its end.
    fs::create_symlink(target, sys_ / tty / "device" / "driver");
  };
  driverOf("ttyUSB0", "../../../../../../bus/usb-serial/drivers/ftdi_sio");
  driverOf("ttyUSB1", "../../bus/usb-serial/drivers/cp210x");
  driverOf("ttyACM0", "../../../../bus/usb/drivers/cdc_acm");
  driverOf("ttyS0", "../../../bus/serial-base/drivers/port");
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyUSB2"}) Device(name);
  fs::create_directories(root_ / "by-id");
  // The link's own name has no sysfs entry, so it must be resolved to ttyUSB0 to find the driver,
  // while the label keeps the path as it was given.
  fs::create_symlink(dev_ / "ttyUSB0", root_ / "by-id" / "usb-FTDI_modem-if00-port0");

  const struct {
    const char* name;
    std::string path;
    std::string label;
  } cases[] = {
      {"FTDI adapter", Dev("ttyUSB0"), Dev("ttyUSB0") + " (ftdi_sio)"},
      {"Silicon Labs adapter", Dev("ttyUSB1"), Dev("ttyUSB1") + " (cp210x)"},
      {"CDC modem", Dev("ttyACM0"), Dev("ttyACM0") + " (cdc_acm)"},
      {"by-id link to the FTDI adapter", (root_ / "by-id" / "usb-FTDI_modem-if00-port0").string(),
       (root_ / "by-id" / "usb-FTDI_modem-if00-port0").string() + " (ftdi_sio)"},
      {"a UART is not a USB port", Dev("ttyS0"), Dev("ttyS0")},
      {"sysfs does not say", Dev("ttyUSB2"), Dev("ttyUSB2")},
      {"no such device", "/nonexistent/ttyUSB9", "/nonexistent/ttyUSB9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceLabel(c.path, sys_.string()), c.label);
  }

  // The labels are what the port map shows, row by row.
  VirtualClock clock;
  PortMap map;
  // Rows follow the order of the paths passed in, so the USB adapter takes row 0 here even though
  // a listing would put ttyS0 first.
  EXPECT_EQ(FillPortMap(map, {Dev("ttyUSB1"), Dev("ttyS0")}, clock, sys_.string()), 2);
  EXPECT_EQ(map.Label(0), Dev("ttyUSB1") + " (cp210x)");
  EXPECT_EQ(map.Label(1), Dev("ttyS0"));
}

}  // namespace
}  // namespace hart
