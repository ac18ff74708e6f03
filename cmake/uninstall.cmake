# The uninstall target: removes what the last install by the same user from this build tree put
# in place (the record that cmake/install-record.cmake wrote): each file it installed, then each
# folder it created, deepest first, if nothing else is in it; nothing else. Removing a system
# install needs root, as installing it did.
#   cmake -DBUILD_DIR=BUILD_DIR -P uninstall.cmake

include("${CMAKE_CURRENT_LIST_DIR}/install-record.cmake")
install_record_path("${BUILD_DIR}" RECORD)
if(NOT EXISTS "${RECORD}")
  message("nothing to remove: no install of yours from this build tree is recorded (${RECORD})")
  return()
endif()
# Removes a path with a command (rm or rmdir) and says so, or counts a failure with the
# command's own message.
function(remove command path done)
  execute_process(COMMAND ${command} -- "${path}" RESULT_VARIABLE status ERROR_VARIABLE error
                  ERROR_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    message("${done} ${path}")
  else()
    message("${error}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS "${RECORD}" lines)
set(folders "")
set(failures 0)
foreach(line ${lines})
  if(line MATCHES "^file (.*)$")
    set(path "${CMAKE_MATCH_1}")
    if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
      message("already gone: ${path}")
      continue()
    endif()
    remove("rm;-f" "${path}" "removed")
  elseif(line MATCHES "^folder (.*)$")
    list(APPEND folders "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Deepest first, so that a folder's own folders are gone before it.
set(ordered "")
foreach(folder ${folders})
  string(LENGTH "${folder}" length)
  math(EXPR key "100000 - ${length}")
  list(APPEND ordered "${key} ${folder}")
endforeach()
list(SORT ordered COMPARE NATURAL)
foreach(entry ${ordered})
  string(REGEX REPLACE "^[0-9]+ " "" folder "${entry}")
  if(NOT IS_DIRECTORY "${folder}")
    continue()
  endif()
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(left)
    message("kept ${folder}: it is not empty")
    continue()
  endif()
  remove(rmdir "${folder}" "removed folder")
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} could not be removed; the record is kept (${RECORD})")
endif()
file(REMOVE "${RECORD}")
