# Makes the two files Debian wants in /usr/share/doc of a package, from the repository's own:
# `copyright` in the machine-readable format 1.0, from LICENSE, and `changelog` in Debian's
# changelog format, from CHANGELOG.md. Run as a script at build time:
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DPACKAGE=... -DVERSION=... -DMAINTAINER=...
#         -P debian-docs.cmake
# It fails when CHANGELOG.md's newest version is not VERSION, so a release cannot ship an old
# changelog.

foreach(input SOURCE_DIR OUTPUT_DIR PACKAGE VERSION MAINTAINER)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "debian-docs.cmake: ${input} is not set")
  endif()
endforeach()

# The lines of a text file as a list, empty lines kept; a semicolon, which would split a list
# element, is held as the character 1 until the file is written (see write_text).
function(read_lines file out)
  file(READ ${file} content)
  string(ASCII 1 semicolon)
  string(REPLACE ";" "${semicolon}" content "${content}")
  string(REGEX REPLACE "\n$" "" content "${content}")
  string(REPLACE "\n" ";" content "${content}")
  set(${out} "${content}" PARENT_SCOPE)
endfunction()

# Writes text made of read_lines' lines, its semicolons restored.
function(write_text file text)
  string(ASCII 1 semicolon)
  string(REPLACE "${semicolon}" ";" text "${text}")
  file(WRITE ${file} "${text}")
endfunction()

# The day of the week (Mon to Sun) of a date, as Debian's changelog dates name it.
function(week_day year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR number "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${number} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# One change as Debian writes it: "  * " and the words, wrapped at 78 columns.
function(wrap_item words out)
  string(REGEX REPLACE "[ ]+" ";" words "${words}")
  set(text "  *")
  set(line "  *")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 78 AND NOT line STREQUAL "    ")
      string(APPEND text "\n    ${word}")
      set(line "    ${word}")
    else()
      string(APPEND text " ${word}")
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# --- copyright: the licence's permission text under a header naming the holders.
read_lines(${SOURCE_DIR}/LICENSE licence)
set(holders "")
set(body "")
set(in_body FALSE)
foreach(line IN LISTS licence)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holders "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Permission is hereby granted")
    set(in_body TRUE)
  endif()
  if(in_body)
    if(line STREQUAL "")
      string(APPEND body " .\n")
    else()
      string(APPEND body " ${line}\n")
    endif()
  endif()
endforeach()
if(holders STREQUAL "" OR body STREQUAL "")
  message(FATAL_ERROR "LICENSE: no copyright line or no permission text")
endif()
write_text(${OUTPUT_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PACKAGE}

Files: *
Copyright: ${holders}
License: Expat

License: Expat
${body}")

# --- changelog: one entry per "## VERSION - YEAR-MONTH-DAY" heading, its "- " items as "  * ".
read_lines(${SOURCE_DIR}/CHANGELOG.md changes)
set(changelog "")
set(entry_trailer "")
set(item "")
set(newest "")
foreach(line IN LISTS changes)
  if(line MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    if(NOT item STREQUAL "")
      wrap_item("${item}" wrapped)
      string(APPEND changelog "${wrapped}")
      set(item "")
    endif()
    string(APPEND changelog "${entry_trailer}")
    set(release ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    set(month ${CMAKE_MATCH_3})
    set(day ${CMAKE_MATCH_4})
    if(newest STREQUAL "")
      set(newest ${release})
    endif()
    string(REGEX REPLACE "^0" "" month_number ${month})
    string(REGEX REPLACE "^0" "" day_number ${day})
    week_day(${year} ${month_number} ${day_number} weekday)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    math(EXPR month_index "${month_number} - 1")
    list(GET months ${month_index} month_name)
    string(APPEND changelog "${PACKAGE} (${release}) unstable; urgency=medium\n\n")
    set(entry_trailer
        "\n -- ${MAINTAINER}  ${weekday}, ${day} ${month_name} ${year} 00:00:00 +0000\n\n")
  elseif(newest STREQUAL "")
    # The file's own introduction, before the first release.
  elseif(line MATCHES "^- (.+)$")
    if(NOT item STREQUAL "")
      wrap_item("${item}" wrapped)
      string(APPEND changelog "${wrapped}")
    endif()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ ].*)$" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md: neither a release heading nor a change: ${line}")
  endif()
endforeach()
if(NOT item STREQUAL "")
  wrap_item("${item}" wrapped)
  string(APPEND changelog "${wrapped}")
endif()
string(APPEND changelog "${entry_trailer}")
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the newest release is '${newest}', the project's version ${VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
write_text(${OUTPUT_DIR}/changelog "${changelog}")
