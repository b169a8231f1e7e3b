# Toolchain of Switch builds: devkitPro's devkitA64 and libnx.
#   cmake -DCMAKE_TOOLCHAIN_FILE=<tree>/cmake/toolchains/switch.cmake -DDEVKITPRO=<root>
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(NINTENDO_SWITCH TRUE)

if(NOT DEVKITPRO AND DEFINED ENV{DEVKITPRO})
    set(DEVKITPRO "$ENV{DEVKITPRO}")
endif()
if(NOT DEVKITPRO)
    message(FATAL_ERROR "A Switch build needs DEVKITPRO, the root of devkitPro.")
endif()
set(DEVKITPRO "${DEVKITPRO}" CACHE PATH "Root of devkitPro" FORCE)
# Try-compiles configure their own projects; hand them the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEVKITPRO)

set(_bin "${DEVKITPRO}/devkitA64/bin")
set(CMAKE_C_COMPILER "${_bin}/aarch64-none-elf-gcc")
set(CMAKE_CXX_COMPILER "${_bin}/aarch64-none-elf-g++")
set(CMAKE_AR "${_bin}/aarch64-none-elf-gcc-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_bin}/aarch64-none-elf-gcc-ranlib" CACHE FILEPATH "")

set(_arch "-march=armv8-a+crc+crypto -mtune=cortex-a57 -mtp=soft -fPIE")
set(CMAKE_C_FLAGS_INIT "${_arch} -D__SWITCH__ -ffunction-sections")
set(CMAKE_CXX_FLAGS_INIT "${_arch} -D__SWITCH__ -ffunction-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-specs=${DEVKITPRO}/libnx/switch.specs ${_arch} -L${DEVKITPRO}/libnx/lib")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lnx")
include_directories(SYSTEM "${DEVKITPRO}/libnx/include")

set(CMAKE_FIND_ROOT_PATH "${DEVKITPRO}/devkitA64" "${DEVKITPRO}/libnx" "${DEVKITPRO}/portlibs/switch")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
