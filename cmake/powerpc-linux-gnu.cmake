# The appliance: 32-bit big-endian PowerPC Linux, Debian's cross toolchain.
# Programs run under qemu's user-mode emulator, so ctest runs the tests
# unchanged. The target's dependencies come from scripts/target-deps.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

set(TARNWICK_TARGET_SYSROOT /usr/powerpc-linux-gnu)
set(TARNWICK_TARGET_PREFIX "$ENV{TARNWICK_TARGET_PREFIX}")
if(NOT TARNWICK_TARGET_PREFIX)
  set(TARNWICK_TARGET_PREFIX /var/tmp/tarnwickdb-target/prefix)
endif()

# 64-bit time and file offsets, as every dependency was built.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

set(CMAKE_FIND_ROOT_PATH ${TARNWICK_TARGET_PREFIX} ${TARNWICK_TARGET_SYSROOT})
set(CMAKE_PREFIX_PATH ${TARNWICK_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The appliances' cores (e300, 7400, 603e) run 4 KiB pages only: aligning
# segments to the toolchain's default 64 KiB pads each file with tens of
# kilobytes of zeros.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096")

# Test programs link the dependencies from the prefix; the shipped RUNPATH
# stays the appliance's folder.
set(CMAKE_BUILD_RPATH ${TARNWICK_TARGET_PREFIX}/lib)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${TARNWICK_TARGET_SYSROOT}
    -E LD_LIBRARY_PATH=${TARNWICK_TARGET_PREFIX}/lib)
