# Provides the recompiler of the build machine as TOSSVAULT_STONEMILL (the
# command) and TOSSVAULT_STONEMILL_DEPENDS (what a step that runs it depends
# on). Native builds build it here; cross builds take it from
# TOSSVAULT_HOST_TOOLS, made by a host build with TOSSVAULT_TOOLS_ONLY.
set(_tools_dir "${CMAKE_BINARY_DIR}/host-tools")

if(TOSSVAULT_TOOLS_ONLY OR (NOT CMAKE_CROSSCOMPILING AND TOSSVAULT_HOST_TOOLS STREQUAL ""))
    add_subdirectory("${PROJECT_SOURCE_DIR}/tools" "${CMAKE_BINARY_DIR}/tools")
    set(TOSSVAULT_STONEMILL "$<TARGET_FILE:stonemill>")
    set(TOSSVAULT_STONEMILL_DEPENDS stonemill)
elseif(TOSSVAULT_HOST_TOOLS STREQUAL "")
    message(FATAL_ERROR
        "A cross build needs the host tools: set TOSSVAULT_HOST_TOOLS to the host-tools "
        "folder of a build configured with -DTOSSVAULT_TOOLS_ONLY=ON.")
else()
    set(TOSSVAULT_STONEMILL "${TOSSVAULT_HOST_TOOLS}/stonemill${CMAKE_HOST_EXECUTABLE_SUFFIX}")
    if(NOT EXISTS "${TOSSVAULT_STONEMILL}")
        message(FATAL_ERROR "TOSSVAULT_HOST_TOOLS holds no ${TOSSVAULT_STONEMILL}.")
    endif()
    set(TOSSVAULT_STONEMILL_DEPENDS "${TOSSVAULT_STONEMILL}")
endif()
