# The modem port (and its observed form for a trace), the timed transaction,
# the transport seam with the modem line behind it, the command exchange,
# the polling of one address with command 0, the guard that leaves fixed
# current mode when the program ends, a channel of an I/O system (command
# 77 around any transport), and the factory from a port name to a
# transport.
target_sources(hart_link PRIVATE modem_port.cpp observed_backend.cpp transact.cpp transport.cpp
                                 exchange.cpp poll.cpp fixed_current.cpp io_channel.cpp
                                 port_factory.cpp)
