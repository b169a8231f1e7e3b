# Build step "Extracting": takes a game's files out of the APK that holds its
# native library, into GAME_DIR:
#   lib/lib<LIBRARY>.so   the native library
#   assets/               the APK's assets, and the extra data in assets/extra
#   icon.png              the largest launcher icon, else the runtime's own
# Run with cmake -P from the script that the game build writes (extract.cmake).
# Inputs: APKS, LIBRARY, TITLE, GAME_DIR, EXTRA, DEFAULT_ICON.
#
# APKs and the extra data come from the user. CMake's archive extraction
# writes wherever an entry's name points, follows links it has just made and
# keeps absolute names, so every archive is listed and checked first.

cmake_minimum_required(VERSION 3.22)

set(library_entry "lib/armeabi-v7a/lib${LIBRARY}.so")
set(stage "${GAME_DIR}/unpacked")

# Lists the archive's entries into `out_names`; stops the build when it cannot
# be read or holds an entry that could write outside the folder it is
# unpacked into (an absolute name, a ".." part, a link).
function(check_archive archive out_names)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${archive}"
                    OUTPUT_VARIABLE listing ERROR_VARIABLE error RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Cannot read ${archive} as a ZIP archive: ${error}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tvf "${archive}"
                    OUTPUT_VARIABLE verbose RESULT_VARIABLE result)
    # Characters that CMake's lists treat specially never help a name
    # escape; mapping them keeps the split below conservative.
    string(REGEX REPLACE "[][\\;]" "_" listing "${listing}")
    string(REGEX REPLACE "[][\\;]" "_" verbose "${verbose}")
    string(REPLACE "\n" ";" names "${listing}")
    string(REPLACE "\n" ";" lines "${verbose}")
    list(FILTER names EXCLUDE REGEX "^$")
    list(FILTER lines EXCLUDE REGEX "^$")
    list(LENGTH names name_count)
    list(LENGTH lines line_count)
    if(NOT result EQUAL 0 OR NOT name_count EQUAL line_count)
        message(FATAL_ERROR "Cannot list the entries of ${archive}.")
    endif()
    foreach(name IN LISTS names)
        if(name MATCHES "^/" OR name MATCHES "(^|/)\\.\\.(/|$)")
            message(FATAL_ERROR "${archive} holds an entry outside its folder: ${name}")
        endif()
    endforeach()
    foreach(line IN LISTS lines)
        if(line MATCHES "^[lh]")
            message(FATAL_ERROR "${archive} holds a link, which a game's files never are: ${line}")
        endif()
    endforeach()
    set(${out_names} "${names}" PARENT_SCOPE)
endfunction()

function(unpack archive folder)
    file(REMOVE_RECURSE "${folder}")
    file(MAKE_DIRECTORY "${folder}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${archive}"
                    WORKING_DIRECTORY "${folder}" RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Cannot unpack ${archive}: ${error}")
    endif()
endfunction()

# Width times height of a PNG file, 0 when it is not one or is implausibly large.
function(png_area file out)
    file(READ "${file}" header LIMIT 24 HEX)
    set(area 0)
    if(header MATCHES "^89504e470d0a1a0a........49484452(0000....)(0000....)$")
        math(EXPR area "0x${CMAKE_MATCH_1} * 0x${CMAKE_MATCH_2}")
    endif()
    set(${out} ${area} PARENT_SCOPE)
endfunction()

if(APKS STREQUAL "")
    message(FATAL_ERROR "No APK given: configure with -DGAME_APKS=<the APK of ${TITLE}>.")
endif()
set(found "")
foreach(apk IN LISTS APKS)
    if(NOT EXISTS "${apk}" OR IS_DIRECTORY "${apk}")
        message(FATAL_ERROR "The APK ${apk} does not exist.")
    endif()
    check_archive("${apk}" names)
    if(library_entry IN_LIST names)
        set(found "${apk}")
        break()
    endif()
endforeach()
if(found STREQUAL "")
    message(FATAL_ERROR "None of the APKs holds ${library_entry} of ${TITLE}.")
endif()
unpack("${found}" "${stage}")

file(REMOVE_RECURSE "${GAME_DIR}/lib" "${GAME_DIR}/assets")
file(MAKE_DIRECTORY "${GAME_DIR}/lib" "${GAME_DIR}/assets")
file(COPY_FILE "${stage}/${library_entry}" "${GAME_DIR}/lib/lib${LIBRARY}.so")
if(IS_DIRECTORY "${stage}/assets")
    file(COPY "${stage}/assets/" DESTINATION "${GAME_DIR}/assets")
endif()

# The launcher icon: the largest PNG among the launcher-icon folders.
file(GLOB icons "${stage}/res/mipmap*/*.png" "${stage}/res/drawable*/ic_launcher*.png"
                "${stage}/res/drawable*/icon*.png")
list(SORT icons)
set(icon "${DEFAULT_ICON}")
set(best 0)
foreach(candidate IN LISTS icons)
    png_area("${candidate}" area)
    if(area GREATER best)
        set(best ${area})
        set(icon "${candidate}")
    endif()
endforeach()
file(COPY_FILE "${icon}" "${GAME_DIR}/icon.png")

if(NOT EXTRA STREQUAL "")
    if(IS_DIRECTORY "${EXTRA}")
        file(COPY "${EXTRA}/" DESTINATION "${GAME_DIR}/assets/extra")
    elseif(EXISTS "${EXTRA}")
        check_archive("${EXTRA}" unused)
        unpack("${EXTRA}" "${GAME_DIR}/assets/extra")
    else()
        message(FATAL_ERROR "The extra data ${EXTRA} of ${TITLE} does not exist.")
    endif()
endif()

file(REMOVE_RECURSE "${stage}")
# Unpacking keeps the archive's times; the outputs must be newer than the APK
# or the step would run again on every build.
file(TOUCH "${GAME_DIR}/lib/lib${LIBRARY}.so" "${GAME_DIR}/icon.png"
           "${GAME_DIR}/extracted.stamp")
message(STATUS "${TITLE}: files taken from ${found}")
