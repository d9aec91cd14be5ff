# target_sources(hart_link PRIVATE ...) for the serial backend and port discovery.
