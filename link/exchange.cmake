# The modem port, the timed transaction and the command exchange.
target_sources(hart_link PRIVATE modem_port.cpp transact.cpp exchange.cpp)
