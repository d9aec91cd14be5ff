/*
 * Runs port discovery against a made-up device tree, so the results don't depend on the machine's
 * own ports. A test creates empty files as devices and writes type files as sysfs entries, then
 * compares the listed paths with an expected order; a probe callback stands in for opening a
 * device. Two tests outside the fixture cover roots that do not exist and the copying of listed
 * paths into the rows of a port map.
 */
#include "link/serial_ports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace hart {
namespace {

namespace fs = std::filesystem;

// A fake /dev and /sys/class/tty in a private temporary directory.
class FakeTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string; root_
    // is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "serial_ports_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dev_ = root_ / "dev";
    sys_ = root_ / "sys";
    fs::create_directories(dev_);
    fs::create_directories(sys_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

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

// Numbers are compared as numbers, so ttyUSB10 follows ttyUSB2. ttyS1 drops out because its type
// is 0, and names without a number after the prefix, such as ttyS and ttyACMfoo, are passed over.
TEST_F(FakeTreeTest, Com1FirstThenUsbAdaptersThenOtherUarts) {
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
    // The cases share one fixture object, so the tree is rebuilt for each; otherwise the devices
    // of one case would show up in the next.
    TearDown();
    SetUp();
    for (const std::string& d : c.devices) Device(d);
    for (const auto& [name, type] : c.sysTypes) SysType(name, type);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back(Dev(e));
    // This probe refuses every path, so a USB or ACM adapter is listed for its name alone, while a
    // ttyS device needs a nonzero type in sysfs.
    EXPECT_EQ(List([](const std::string&) { return false; }), expected);
  }
}

TEST(SerialPortsTest, MissingRootsGiveNoPorts) {
  // With no device found there is nothing to ask, so the probe may be null here.
  EXPECT_TRUE(ListSerialPorts("/nonexistent-dev-root", "/nonexistent-sys-root", nullptr).empty());
}

TEST(SerialPortsTest, FillPortMapTakesAtMostFourInOrder) {
  VirtualClock clock;
  PortMap map;
  const std::vector<std::string> paths = {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                          "/dev/ttyACM0", "/dev/ttyS1"};
  // Five paths are offered and four rows filled: /dev/ttyS1, the last, is left out.
  EXPECT_EQ(FillPortMap(map, paths, clock), 4);
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(map.Label(row), paths[static_cast<size_t>(row)]);
  }

  PortMap two;
  EXPECT_EQ(FillPortMap(two, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, clock), 2);
  EXPECT_EQ(two.Label(1), "/dev/ttyUSB1");
  // A row that was not filled has an empty label.
  EXPECT_EQ(two.Label(2), "");
}

}  // namespace
}  // namespace hart
