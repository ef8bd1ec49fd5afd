# Cross-compiling for 64-bit ARM Linux (Raspberry Pi OS / Debian arm64) with
# Debian's cross compiler (crossbuild-essential-arm64) against the :arm64
# multiarch libraries. scripts/build-arm64.sh uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VQ_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${VQ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VQ_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VQ_CROSS_TRIPLET})

# Only the target's .pc files: pkg-config must never hand the host's amd64
# libraries to the cross linker.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VQ_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# Multiarch keeps both architectures under /usr: programs come from the host,
# libraries and CMake packages only from the target's lib/<triplet> folders.
set(CMAKE_FIND_ROOT_PATH /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Debian architecture of the package (packaging/linux/install.cmake).
set(VQ_DEBIAN_ARCH arm64)
