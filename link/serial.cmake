# The modem port's backend on a Linux serial device, and the discovery of
# serial ports.
target_sources(hart_link PRIVATE serial_backend.cpp serial_ports.cpp)
