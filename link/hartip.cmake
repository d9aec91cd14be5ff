# HART-IP: the port names, the client transport, and the sockets of the
# operating system it runs on.
target_sources(hart_link PRIVATE hartip_url.cpp hartip_transport.cpp posix_socket.cpp port_name.cpp)
