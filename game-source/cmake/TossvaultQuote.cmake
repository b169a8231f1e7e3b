# Quoting values into CMake scripts and C++ sources that the build writes.
# The values come from the user (APK paths, titles, mod names), so nothing in
# them may end the quote early.

# A bracket argument holding `value` exactly.
function(tossvault_bracket out value)
    if(value MATCHES "\n")
        message(FATAL_ERROR "A path or name must not contain a line break: ${value}")
    endif()
    set(eq "")
    while(TRUE)
        string(FIND "${value}]" "]${eq}]" at)
        if(at EQUAL -1)
            break()
        endif()
        string(APPEND eq "=")
    endwhile()
    set(${out} "[${eq}[${value}]${eq}]" PARENT_SCOPE)
endfunction()

# A C++ string literal holding `value`.
function(tossvault_c_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\r" "\\r" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` unless the file already holds exactly that, so
# that what depends on it is rebuilt only when it changes. Unlike
# configure_file, nothing in `content` is substituted.
function(tossvault_write_if_changed path content)
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL content)
            return()
        endif()
    endif()
    file(WRITE "${path}" "${content}")
endfunction()
