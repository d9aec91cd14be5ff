target_sources(hart_link PRIVATE modem_port.cpp)
