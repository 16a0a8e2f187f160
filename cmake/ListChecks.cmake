# Checks at configure time that the lists choosing what is built and run
# cover what is in the tree: a file or a name that falls out of them is a
# configure error, never fewer tests.

# vostrel_check_named_sources(<dir> <what>)
# Every .c and .cpp file under <dir> is named in the CMakeLists.txt of a
# folder that the configure went through (<dir> and the folders it added,
# down the tree), by a path relative to that folder or one that starts
# with ${PROJECT_SOURCE_DIR}, ${CMAKE_SOURCE_DIR} or
# ${CMAKE_CURRENT_SOURCE_DIR}. The text is read, not the targets, so a
# source of a program that only one build makes (a sanitizer build's)
# counts in every build. <what> names the files in the message.
function(vostrel_check_named_sources dir what)
  set(dirs ${dir})
  set(named "")
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    if(NOT EXISTS ${d}/CMakeLists.txt)
      continue()
    endif()
    file(STRINGS ${d}/CMakeLists.txt lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(REGEX MATCHALL "[^ \t()\"]+\\.(c|cpp)([ \t()\"]|$)" tokens "${line}")
      foreach(t IN LISTS tokens)
        string(REGEX REPLACE "[ \t()\"]$" "" t "${t}")
        if(t MATCHES "^\\$\\{(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\\}/(.*)")
          set(path ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_2})
        elseif(t MATCHES "^\\$\\{CMAKE_CURRENT_SOURCE_DIR\\}/(.*)")
          set(path ${d}/${CMAKE_MATCH_1})
        elseif(t MATCHES "\\$\\{")
          continue()  # a path through another variable: not resolved here
        else()
          set(path ${d}/${t})
        endif()
        cmake_path(NORMAL_PATH path)
        list(APPEND named ${path})
      endforeach()
    endforeach()
  endwhile()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${dir}/*.c ${dir}/*.cpp)
  vostrel_fail_on_rest(sources named "${what} that no CMakeLists.txt names (add each to a target, or delete it)")
endfunction()

# vostrel_check_built_sources(<dir> <what>)
# Every .c and .cpp file right in <dir> is a source of a target that <dir>'s
# CMakeLists.txt defines.
function(vostrel_check_built_sources dir what)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(built "")
  foreach(t IN LISTS targets)
    get_target_property(srcs ${t} SOURCES)
    foreach(s IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE)
      list(APPEND built ${s})
    endforeach()
  endforeach()
  file(GLOB sources LIST_DIRECTORIES false ${dir}/*.c ${dir}/*.cpp)
  vostrel_fail_on_rest(sources built "${what} that no target builds (add a target for each, or delete it)")
endfunction()

# vostrel_check_names_are(<list variable> <what> <known names...>)
# Every name in the list is one of the known names.
function(vostrel_check_names_are list what)
  set(names ${${list}})
  set(known_names ${ARGN})
  vostrel_fail_on_rest(names known_names "${list} names ${what} that does not exist")
endfunction()

# vostrel_fail_on_rest(<list variable> <known list variable> <message>)
# Fails the configure with the message and the items of the list that are
# not known, one a line; nothing when there are none.
function(vostrel_fail_on_rest list_var known_var message)
  set(rest ${${list_var}})
  set(items ${${known_var}})
  if(rest AND items)
    list(REMOVE_ITEM rest ${items})
  endif()
  if(rest)
    list(JOIN rest "\n  " text)
    message(FATAL_ERROR "${message}:\n  ${text}")
  endif()
endfunction()
