# tossvault_game_mods(<id> <sources> <headers> <names>): the mod sources that
# apply to a game, by the rules the builder uses to offer them:
#   - each folder under mods/ is a group; "common" is shared code, always
#     compiled, and declares no mods;
#   - a .cpp file named after a game id makes its group game-specific: the
#     group then applies only to the games that have such a file, and the
#     files of other games are left out;
#   - every other .cpp file and every .hpp file of an applying group counts.
# <names> are the declared mod names, first declaration first.
function(tossvault_game_mods id out_sources out_headers out_names)
    set(mods_dir "${PROJECT_SOURCE_DIR}/mods")
    file(GLOB common_sources "${mods_dir}/common/*.cpp")
    list(SORT common_sources)
    set(sources ${common_sources})
    set(headers "")
    set(scanned "")

    file(GLOB groups LIST_DIRECTORIES true RELATIVE "${mods_dir}" "${mods_dir}/*")
    list(SORT groups)
    foreach(group IN LISTS groups)
        if(NOT IS_DIRECTORY "${mods_dir}/${group}" OR group STREQUAL "common"
           OR group MATCHES "^\\.")
            continue()
        endif()
        file(GLOB group_sources "${mods_dir}/${group}/*.cpp")
        file(GLOB group_headers "${mods_dir}/${group}/*.hpp")
        list(SORT group_sources CASE INSENSITIVE)
        list(SORT group_headers CASE INSENSITIVE)
        set(specific FALSE)
        set(mine FALSE)
        set(taken "")
        foreach(source IN LISTS group_sources)
            get_filename_component(base "${source}" NAME_WLE)
            if(base IN_LIST TOSSVAULT_GAME_IDS)
                set(specific TRUE)
                if(base STREQUAL id)
                    set(mine TRUE)
                    list(APPEND taken "${source}")
                endif()
            else()
                list(APPEND taken "${source}")
            endif()
        endforeach()
        if(specific AND NOT mine)
            continue()
        endif()
        list(APPEND sources ${taken})
        list(APPEND headers ${group_headers})
        list(APPEND scanned ${taken} ${group_headers})
    endforeach()

    set(names "")
    foreach(file IN LISTS scanned)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
        file(READ "${file}" text)
        # Brackets and backslashes would change how CMake splits the lists
        # below; they play no part in a declaration's name.
        string(REGEX REPLACE "\\\\[ \t\r]*\n" " " text "${text}")
        string(REPLACE ";" "," text "${text}")
        string(REGEX REPLACE "[][\\]" "_" text "${text}")
        string(REGEX MATCHALL
            "TOSSVAULT_MOD(_OFF)?\\([ \t\r\n]*[A-Za-z0-9_]+[ \t\r\n]*,[ \t\r\n]*\"[^\"]+\""
            declarations "${text}")
        foreach(declaration IN LISTS declarations)
            string(REGEX MATCH "\"([^\"]+)\"$" unused "${declaration}")
            list(APPEND names "${CMAKE_MATCH_1}")
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES names)

    set(${out_sources} ${sources} PARENT_SCOPE)
    set(${out_headers} ${headers} PARENT_SCOPE)
    set(${out_names} ${names} PARENT_SCOPE)
endfunction()
