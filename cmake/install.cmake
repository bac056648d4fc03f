# Install rules: the command, the library, its header, a CMake package and a pkg-config file.
