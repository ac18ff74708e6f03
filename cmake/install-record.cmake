# Run by `cmake --install`: notes what an install puts in place, so that the uninstall target can
# take it away again. The first install rule calls install_record_begin with the folders the
# install puts files in, before any file is there; the last calls install_record_end, which writes
# the record to the build tree: every file installed, and every folder the install created.
#
# Each user has a record of their own (install_record.UID.txt, UID their user id): root may install
# from a user's build folder (`su -c`), and that user from the same folder into ~/.local; each
# undoes only their own install, and a file of root's in the folder never stops the user's.
#
# A staged install (DESTDIR set, as cpack's own is) is not recorded: the stage is removed as a
# whole, and a package built meanwhile must not make the uninstall target forget a real install.

# Notes which of the folders, and of the folders above them, do not exist yet.
function(install_record_begin)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(created "")
  foreach(folder ${ARGN})
    if(NOT IS_ABSOLUTE "${folder}")
      set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
    endif()
    cmake_path(NORMAL_PATH folder)
    string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
    while(NOT EXISTS "${folder}" AND NOT folder STREQUAL "/")
      list(APPEND created "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES created)
  set(install_record_created "${created}" PARENT_SCOPE)
endfunction()

# The path of the record of the user who runs the install or the uninstall, in the build tree.
function(install_record_path build_dir out)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${build_dir}/install_record.${uid}.txt" PARENT_SCOPE)
endfunction()

# Writes the record: the files installed and the folders created, those of an earlier record
# kept (an install over an earlier one creates no folder, though the earlier one did).
function(install_record_end build_dir)
  # CMake writes its own list of the files after this rule, over the one an earlier install left:
  # the user may not write over root's, but may remove it from their own folder.
  if(CMAKE_INSTALL_COMPONENT)
    file(REMOVE "${build_dir}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
  else()
    file(REMOVE "${build_dir}/install_manifest.txt")
  endif()
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  install_record_path("${build_dir}" record)
  set(folders ${install_record_created})
  if(EXISTS "${record}")
    file(STRINGS "${record}" earlier REGEX "^folder ")
    foreach(line ${earlier})
      string(REGEX REPLACE "^folder " "" line "${line}")
      list(APPEND folders "${line}")
    endforeach()
    list(REMOVE_DUPLICATES folders)
  endif()
  set(text "")
  foreach(path ${CMAKE_INSTALL_MANIFEST_FILES})
    string(APPEND text "file ${path}\n")
  endforeach()
  foreach(path ${folders})
    string(APPEND text "folder ${path}\n")
  endforeach()
  file(WRITE "${record}" "${text}")
endfunction()
