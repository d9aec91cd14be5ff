# The modem port (and its observed form for a trace), the timed transaction
# and the command exchange.
target_sources(hart_link PRIVATE modem_port.cpp observed_backend.cpp transact.cpp exchange.cpp
                                 fixed_current.cpp)
