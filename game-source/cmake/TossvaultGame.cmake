# tossvault_add_game(<id>): the build of one game, in the current binary
# folder (<build>/games):
#
#   <id>/lib, <id>/assets, <id>/icon.png   the game's data, taken out of the APK
#   <id>/generated/funcs.hpp, funcs_NNN.cpp the recompiled code (stonemill)
#   recomp_game_code_<id>                    a library of the recompiled code
#   tossvault-<id>                           the game, in <build>/bin
#   tossvault-<id>-apk / tossvault-<id>-nro  its Android or Switch package
include(TossvaultQuote)
include(TossvaultMods)

set(TOSSVAULT_GENERATED_FILES 128)

function(_tossvault_json_string out json key id)
    string(JSON value ERROR_VARIABLE error GET "${json}" "${key}")
    if(error)
        set(value "")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(tossvault_add_game id)
    set(game_json "${PROJECT_SOURCE_DIR}/games/${id}/game.json")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${game_json}")
    file(READ "${game_json}" json)
    _tossvault_json_string(title "${json}" title ${id})
    _tossvault_json_string(version "${json}" version ${id})
    _tossvault_json_string(library "${json}" library ${id})
    if(title STREQUAL "")
        set(title "${id}")
    endif()
    if(NOT library MATCHES "^[A-Za-z0-9_.+-]+$")
        message(WARNING "games/${id}/game.json names no usable library; the game is left out")
        return()
    endif()

    set(game_dir "${CMAKE_CURRENT_BINARY_DIR}/${id}")
    set(generated "${game_dir}/generated")
    set(library_file "${game_dir}/lib/lib${library}.so")

    # Extracting: the game's files out of the APK that holds its library.
    set(extra "")
    if(DEFINED GAME_EXTRA_${id})
        set(extra "${GAME_EXTRA_${id}}")
    endif()
    set(apk_depends "")
    foreach(apk IN LISTS GAME_APKS)
        if(EXISTS "${apk}" AND NOT IS_DIRECTORY "${apk}")
            list(APPEND apk_depends "${apk}")
        endif()
    endforeach()
    if(NOT extra STREQUAL "" AND EXISTS "${extra}" AND NOT IS_DIRECTORY "${extra}")
        list(APPEND apk_depends "${extra}")
    endif()
    tossvault_bracket(Q_APKS "${GAME_APKS}")
    tossvault_bracket(Q_LIBRARY "${library}")
    tossvault_bracket(Q_TITLE "${title}")
    tossvault_bracket(Q_GAME_DIR "${game_dir}")
    tossvault_bracket(Q_EXTRA "${extra}")
    tossvault_bracket(Q_DEFAULT_ICON "${PROJECT_SOURCE_DIR}/runtime/icon.png")
    tossvault_bracket(Q_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/ExtractGame.cmake")
    set(GAME_ID "${id}")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/extract.cmake.in" "${game_dir}/extract.cmake" @ONLY)
    add_custom_command(
        OUTPUT "${library_file}" "${game_dir}/icon.png" "${game_dir}/extracted.stamp"
        COMMAND "${CMAKE_COMMAND}" -P "${game_dir}/extract.cmake"
        DEPENDS "${game_dir}/extract.cmake" "${PROJECT_SOURCE_DIR}/cmake/ExtractGame.cmake"
                "${PROJECT_SOURCE_DIR}/runtime/icon.png" ${apk_depends}
        COMMENT "Extracting ${title} (from the APK)"
        VERBATIM)
    add_custom_target(tossvault-${id}-data
        DEPENDS "${library_file}" "${game_dir}/icon.png" "${game_dir}/extracted.stamp")

    # Recompiling: stonemill turns the library into C++ sources.
    set(generated_sources "")
    math(EXPR last "${TOSSVAULT_GENERATED_FILES} - 1")
    foreach(i RANGE ${last})
        string(LENGTH "${i}" digits)
        if(digits EQUAL 1)
            set(i "00${i}")
        elseif(digits EQUAL 2)
            set(i "0${i}")
        endif()
        list(APPEND generated_sources "${generated}/funcs_${i}.cpp")
    endforeach()
    add_custom_command(
        OUTPUT "${generated}/funcs.hpp" ${generated_sources}
        COMMAND ${TOSSVAULT_STONEMILL} --library "${library_file}" --out "${generated}"
                --blocks ${TOSSVAULT_GENERATED_FILES}
        DEPENDS "${library_file}" ${TOSSVAULT_STONEMILL_DEPENDS}
        COMMENT "Recompiling ${title} (lib${library}.so)"
        VERBATIM)
    add_library(recomp_game_code_${id} STATIC ${generated_sources})
    target_include_directories(recomp_game_code_${id} PUBLIC "${generated}")
    target_link_libraries(recomp_game_code_${id} PUBLIC tossvault_runtime)
    set_target_properties(recomp_game_code_${id} PROPERTIES POSITION_INDEPENDENT_CODE ON)

    # The game's entry point, with its mods.
    tossvault_game_mods(${id} mod_sources mod_headers mod_names)
    set(GAME_MOD_INCLUDES "")
    foreach(header IN LISTS mod_headers)
        tossvault_c_string(quoted "${header}")
        string(APPEND GAME_MOD_INCLUDES "#include ${quoted}\n")
    endforeach()
    set(GAME_MOD_NAMES "")
    foreach(name IN LISTS mod_names)
        tossvault_c_string(quoted "${name}")
        string(APPEND GAME_MOD_NAMES "${quoted}, ")
    endforeach()
    tossvault_c_string(GAME_ID_LITERAL "${id}")
    tossvault_c_string(GAME_TITLE_LITERAL "${title}")
    tossvault_c_string(GAME_VERSION_LITERAL "${version}")
    tossvault_c_string(GAME_LIBRARY_LITERAL "lib${library}.so")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/game_main.cpp.in" "${game_dir}/game_main.cpp" @ONLY)
    # The selection goes in as a header: a compile definition cannot carry
    # the ';' between mod names.
    tossvault_c_string(selection "${TOSSVAULT_DEFAULT_MODS}")
    file(CONFIGURE OUTPUT "${game_dir}/mod_selection.h"
         CONTENT "#define TOSSVAULT_MOD_SELECTION ${selection}\n")
    set(game_sources "${game_dir}/game_main.cpp" ${mod_sources})

    if(ANDROID)
        set(target tossvault-${id}-main)
        add_library(${target} SHARED ${game_sources})
        set_target_properties(${target} PROPERTIES OUTPUT_NAME main
            LIBRARY_OUTPUT_DIRECTORY "${game_dir}/package/lib/${ANDROID_ABI}")
    else()
        set(target tossvault-${id})
        add_executable(${target} ${game_sources})
        set_target_properties(${target} PROPERTIES
            RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
        if(NINTENDO_SWITCH)
            set_target_properties(${target} PROPERTIES SUFFIX ".elf")
        endif()
    endif()
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/mods/common")
    target_compile_options(${target} PRIVATE -include "${game_dir}/mod_selection.h")
    target_link_libraries(${target} PRIVATE recomp_game_code_${id} tossvault_runtime)
    add_dependencies(${target} tossvault-${id}-data)

    if(ANDROID)
        tossvault_package_apk(${id} "${title}" "${version}" ${target} "${game_dir}")
    elseif(NINTENDO_SWITCH)
        tossvault_package_nro(${id} "${title}" "${version}" ${target} "${game_dir}")
    endif()
endfunction()

include(TossvaultPackage)
