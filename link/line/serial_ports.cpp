#include "link/line/serial_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace hart {

namespace {

struct Numbered {
  unsigned long number;
  std::string name;
};

// Names in `dir` made of `prefix` and a decimal number, by number.
std::vector<Numbered> NumberedEntries(const std::string& dir, const std::string& prefix) {
  std::vector<Numbered> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    found.push_back({std::stoul(digits), name});
  }
  closedir(d);
  std::sort(found.begin(), found.end(),
            [](const Numbered& a, const Numbered& b) { return a.number < b.number; });
  return found;
}

// 1: sysfs says a UART is there, 0: it says none is, -1: it does not say.
int SysfsUartType(const std::string& sysTtyRoot, const std::string& name) {
  std::ifstream typeFile(sysTtyRoot + "/" + name + "/type");
  if (!typeFile) return -1;
  long type = 0;
  if (!(typeFile >> type)) return -1;
  return type != PORT_UNKNOWN ? 1 : 0;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The first line of a sysfs attribute; "" when there is none.
std::string Attribute(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return "";
  return line;
}

// The driver that drives the device at `deviceDir`: its own, or, where
// that is the serial core's port or controller (the serial-base bus of
// Linux 6.5 on), the first of its parents' that is not.
std::string DriverOf(const std::string& deviceDir) {
  constexpr int kMostLevels = 3;
  std::string dir = RealPath(deviceDir);
  for (int level = 0; level < kMostLevels && dir.size() > 1; ++level) {
    char target[PATH_MAX];
    const ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    const std::string driver(target, static_cast<size_t>(n));
    if (driver.find("/bus/serial-base/") == std::string::npos) return BaseName(driver);
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  return "";
}

}  // namespace

bool ProbeUart(const std::string& devicePath) {
  // O_NONBLOCK: a port without carrier must not hold up the scan.
  const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct serial{};
  int rc;
  do {
    rc = ioctl(fd, TIOCGSERIAL, &serial);
  } while (rc < 0 && errno == EINTR);
  close(fd);
  return rc == 0 && serial.type != PORT_UNKNOWN;
}

std::vector<std::string> ListSerialPorts() {
  return ListSerialPorts("/dev", "/sys/class/tty", ProbeUart);
}

std::vector<std::string> ListSerialPorts(const std::string& devRoot, const std::string& sysTtyRoot,
                                         const UartProbe& probe) {
  std::vector<std::string> ttyS;
  for (const Numbered& entry : NumberedEntries(devRoot, "ttyS")) {
    const std::string path = devRoot + "/" + entry.name;
    const int sysfs = SysfsUartType(sysTtyRoot, entry.name);
    if (sysfs == 1 || (sysfs == -1 && probe && probe(path))) ttyS.push_back(path);
  }
  std::vector<std::string> ports;
  const std::string com1 = devRoot + "/ttyS0";
  const bool hasCom1 = !ttyS.empty() && ttyS.front() == com1;
  if (hasCom1) ports.push_back(com1);
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (const Numbered& entry : NumberedEntries(devRoot, prefix)) {
      ports.push_back(devRoot + "/" + entry.name);
    }
  }
  ports.insert(ports.end(), ttyS.begin() + (hasCom1 ? 1 : 0), ttyS.end());
  return ports;
}

std::string UsbSerialDriver(const std::string& devicePath, const std::string& sysTtyRoot) {
  char resolved[PATH_MAX];
  const std::string real = realpath(devicePath.c_str(), resolved) ? resolved : devicePath;
  const std::string name = real.substr(real.find_last_of('/') + 1);
  if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) return "";
  char target[PATH_MAX];
  const std::string link = sysTtyRoot + "/" + name + "/device/driver";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string driver(target, static_cast<size_t>(n));
  return driver.substr(driver.find_last_of('/') + 1);
}

std::string DeviceLabel(const std::string& devicePath, const std::string& sysTtyRoot) {
  const std::string driver = UsbSerialDriver(devicePath, sysTtyRoot);
  return driver.empty() ? devicePath : devicePath + " (" + driver + ")";
}

SerialPortFacts DescribeSerialPort(const std::string& devicePath, const std::string& sysTtyRoot,
                                   const std::string& byIdDir) {
  SerialPortFacts facts;
  facts.device = RealPath(devicePath);
  const std::string deviceDir = sysTtyRoot + "/" + BaseName(facts.device) + "/device";
  facts.driver = DriverOf(deviceDir);
  // The USB device is the first of the device's parents that has a vendor:
  // the interface's parent for cdc_acm, one more up for a USB serial port.
  constexpr int kMostLevels = 4;
  std::string dir = RealPath(deviceDir);
  for (int level = 0; level < kMostLevels && dir.size() > 1; ++level) {
    const std::string vendor = Attribute(dir + "/idVendor");
    if (!vendor.empty()) {
      facts.vendorId = vendor;
      facts.productId = Attribute(dir + "/idProduct");
      facts.manufacturer = Attribute(dir + "/manufacturer");
      facts.product = Attribute(dir + "/product");
      facts.serial = Attribute(dir + "/serial");
      break;
    }
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  // The by-id name that leads to this device, the first by name.
  std::vector<std::string> names;
  if (DIR* d = opendir(byIdDir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (RealPath(byIdDir + "/" + name) == facts.device) {
      facts.byId = byIdDir + "/" + name;
      break;
    }
  }
  return facts;
}

}  // namespace hart
