# The modem port (and its observed form for a trace), the timed transaction,
# the transport seam with the modem line behind it, the command exchange,
# the polling of one address with command 0, and the guard that leaves fixed
# current mode when the program ends.
target_sources(hart_link PRIVATE modem_port.cpp observed_backend.cpp transact.cpp transport.cpp
                                 exchange.cpp poll.cpp fixed_current.cpp)
