# Packaging of cross builds: the Android APK and the Switch homebrew (.nro),
# both written to <build>/bin. The game's data (lib, assets, icon.png) goes
# into the package beside the code.
include(TossvaultQuote)

set(TOSSVAULT_ANDROID_KEYSTORE_PASSWORD "android" CACHE STRING
    "Password of the keystore that signs the APK (the keystore is made with it on first use)")

function(tossvault_package_apk id title version target game_dir)
    foreach(name TOSSVAULT_ANDROID_SDK TOSSVAULT_JDK TOSSVAULT_ANDROID_KEYSTORE)
        if("${${name}}" STREQUAL "")
            message(FATAL_ERROR "An Android build needs ${name}.")
        endif()
    endforeach()
    file(READ "${PROJECT_SOURCE_DIR}/games/${id}/game.json" json)
    string(JSON package ERROR_VARIABLE error GET "${json}" package)
    if(error OR NOT package MATCHES "^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+$")
        set(package "org.tossvault.${id}")
    endif()
    set(apk "${CMAKE_BINARY_DIR}/bin/tossvault-${id}.apk")
    set(script "")
    foreach(pair "SDK;${TOSSVAULT_ANDROID_SDK}" "JDK;${TOSSVAULT_JDK}"
                 "KEYSTORE;${TOSSVAULT_ANDROID_KEYSTORE}"
                 "PASSWORD;${TOSSVAULT_ANDROID_KEYSTORE_PASSWORD}"
                 "PACKAGE;${package}" "TITLE;${title}" "VERSION;${version}"
                 "PLATFORM;${ANDROID_PLATFORM}" "ABI;${ANDROID_ABI}"
                 "GAME_DIR;${game_dir}" "OUTPUT;${apk}"
                 "SCRIPT;${PROJECT_SOURCE_DIR}/cmake/PackageApk.cmake")
        list(POP_FRONT pair key)
        tossvault_bracket(quoted "${pair}")
        string(APPEND script "set(${key} ${quoted})\n")
    endforeach()
    string(APPEND script "include(\${SCRIPT})\n")
    tossvault_write_if_changed("${game_dir}/package.cmake" "${script}")
    add_custom_command(
        OUTPUT "${apk}"
        COMMAND "${CMAKE_COMMAND}" -P "${game_dir}/package.cmake"
        DEPENDS ${target} tossvault-${id}-data "${game_dir}/package.cmake"
                "${PROJECT_SOURCE_DIR}/cmake/PackageApk.cmake"
        COMMENT "Packaging ${title} (APK)"
        VERBATIM)
    add_custom_target(tossvault-${id}-apk DEPENDS "${apk}")
endfunction()

function(tossvault_package_nro id title version target game_dir)
    set(tools "${DEVKITPRO}/tools/bin")
    set(romfs "${game_dir}/romfs")
    set(nro "${CMAKE_BINARY_DIR}/bin/tossvault-${id}.nro")
    add_custom_command(
        OUTPUT "${nro}"
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${romfs}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${romfs}/game"
        COMMAND "${CMAKE_COMMAND}" -E copy_directory "${game_dir}/lib" "${romfs}/game/lib"
        COMMAND "${CMAKE_COMMAND}" -E copy_directory "${game_dir}/assets" "${romfs}/game/assets"
        COMMAND "${CMAKE_COMMAND}" -E copy "${game_dir}/icon.png" "${romfs}/game/icon.png"
        COMMAND "${tools}/nacptool" --create "${title}" "Tossvault" "${version}"
                "${game_dir}/tossvault-${id}.nacp"
        COMMAND "${tools}/elf2nro" "$<TARGET_FILE:${target}>" "${nro}"
                "--nacp=${game_dir}/tossvault-${id}.nacp" "--romfsdir=${romfs}"
        DEPENDS ${target} tossvault-${id}-data
        COMMENT "Packaging ${title} (NRO)"
        VERBATIM)
    add_custom_target(tossvault-${id}-nro DEPENDS "${nro}")
endfunction()
