# HART-IP: the port names, the client transport, the sockets of the
# operating system it runs on, and the secure socket of a version 2 session.
target_sources(hart_link PRIVATE hartip_url.cpp hartip_transport.cpp posix_socket.cpp
                                 secure_socket.cpp port_name.cpp)
