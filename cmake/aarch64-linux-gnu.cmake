# Cross build for 64-bit ARM Linux with Debian's cross compiler and the arm64 library packages
# installed through multiarch (headers in /usr/include, libraries in /usr/lib/aarch64-linux-gnu).
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, CMake package files and pkg-config files only of the target architecture; the
# host's x86-64 ones in the same prefix must never be picked up.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run on the build machine: tests and benchmarks are not built for the target.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
