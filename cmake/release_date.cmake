# SPDX-License-Identifier: MIT
# The date of the latest release, as YYYY-MM-DD, from the trailer line of the
# first entry of a Debian changelog: the same tree gives the same date
# whenever and wherever it is built, and a new release dates itself.
function(release_date out changelog)
    file(STRINGS "${changelog}" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    string(JOIN "|" month_names ${months})
    if(NOT trailer MATCHES ", ([0-9][0-9]?) (${month_names}) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "${changelog}: no date in its first entry's trailer line: '${trailer}'")
    endif()
    set(day "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_3}")
    list(FIND months "${CMAKE_MATCH_2}" month)
    math(EXPR month "${month} + 1")
    foreach(part day month)
        if(${part} LESS 10)
            string(PREPEND ${part} 0)
        endif()
    endforeach()
    set(${out} "${year}-${month}-${day}" PARENT_SCOPE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
endfunction()
