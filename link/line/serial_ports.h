// Finding the serial ports of this machine, and what their labels say.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/line/modem_port.h"

namespace hart {

// Tells whether a UART answers behind a /dev/ttyS device (TIOCGSERIAL reports
// a type other than PORT_UNKNOWN). Only asked where sysfs does not say.
using UartProbe = std::function<bool(const std::string& devicePath)>;
bool ProbeUart(const std::string& devicePath);

// The serial devices really present, in this order:
//   1. /dev/ttyS0, when it has a UART behind it: it stays COM1;
//   2. USB serial adapters, /dev/ttyUSB* then /dev/ttyACM*, each by number
//      (how most HART modems attach today);
//   3. the other /dev/ttyS* with a UART, by number.
// The kernel makes a ttyS device for every possible UART slot, so ttyS
// devices count only when a UART is there: /sys/class/tty/ttySn/type is not 0
// (PORT_UNKNOWN), or, without that file, when `probe` says so. USB devices
// exist only while the adapter is plugged in and always count.
std::vector<std::string> ListSerialPorts();
// The same, over other roots (a test's fake tree) and probe.
std::vector<std::string> ListSerialPorts(const std::string& devRoot, const std::string& sysTtyRoot,
                                         const UartProbe& probe);

// Where sysfs describes the tty devices.
inline constexpr const char* kSysClassTty = "/sys/class/tty";

// The kernel driver behind a USB serial device ("ftdi_sio", "cp210x",
// "cdc_acm"): the name of <sysTtyRoot>/<tty>/device/driver, where <tty> is
// the device's name after symbolic links (/dev/serial/by-id/...) are
// followed. "" for devices that are not ttyUSB or ttyACM, or when sysfs does
// not say.
std::string UsbSerialDriver(const std::string& devicePath,
                            const std::string& sysTtyRoot = kSysClassTty);
// How a device is named for the user: its path, and the USB driver behind it
// when there is one, "/dev/ttyUSB0 (ftdi_sio)".
std::string DeviceLabel(const std::string& devicePath,
                        const std::string& sysTtyRoot = kSysClassTty);

// Where udev names each serial device by what it is, a name that stays when
// the adapter moves to another USB socket.
inline constexpr const char* kSerialById = "/dev/serial/by-id";

// What sysfs and the by-id names say of one serial device.
struct SerialPortFacts {
  std::string device;  // the device itself, symbolic links followed: /dev/ttyUSB0
  std::string byId;    // its name under `byIdDir`, "" when it has none
  std::string driver;  // ftdi_sio, cdc_acm, serial8250; "" when sysfs does not say
  // Of the USB device behind it, as the device gives them ("0403", "6001",
  // "FTDI", "FT232R USB UART", "A6008isP"); "" where it is not on USB or
  // does not say.
  std::string vendorId, productId, manufacturer, product, serial;
};
SerialPortFacts DescribeSerialPort(const std::string& devicePath,
                                   const std::string& sysTtyRoot = kSysClassTty,
                                   const std::string& byIdDir = kSerialById);

}  // namespace hart
