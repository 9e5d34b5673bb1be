# Cross build for the flashing station (ARMv7, Debian armhf) on a Debian x86_64 machine:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Needs `dpkg --add-architecture armhf` and crossbuild-essential-armhf plus the armhf -dev
# packages of the libraries (libxml2-dev:armhf, libzip-dev:armhf, zlib1g-dev:armhf and, for the
# tests, libgtest-dev:armhf libgmock-dev:armhf); CLI11 is header-only and comes from the host.
# Tests and test discovery run the ARM programs through qemu-arm-static. It is given no -L: the
# armhf loader and libraries are installed in their multiarch places, where it finds them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# No sysroot: Debian's multiarch layout keeps the armhf libraries in /usr/lib/arm-linux-gnueabihf,
# which find_library searches for this architecture instead of the host's.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

find_program(KESTRUM_QEMU_ARM qemu-arm-static)
if(KESTRUM_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUM_QEMU_ARM})
endif()

# pkg-config looks at the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# The Debian package built from this tree is for the station's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
