# The modem port and its backend on a Linux serial device, and the discovery
# of serial ports.
target_sources(hart_link PRIVATE modem_port.cpp serial_backend.cpp serial_ports.cpp)
