# Checks at configure time that the lists choosing what is built and run
# cover what is in the tree: a file or a name that falls out of them is a
# configure error, never fewer tests.

# vostrel_check_target_sources(<dir> <what> [UNBUILT <files...>])
# Every .c and .cpp file under <dir> is a source of a target that this
# configure defined in <dir> or a folder it added below it: what a false
# if() or a folder left out does not define does not count. The files after
# UNBUILT (paths relative to <dir>) are those this configure leaves out on
# purpose (the sanitizer builds' own programs in the other builds); each
# must exist. <what> names the files in the message.
function(vostrel_check_target_sources dir what)
  cmake_parse_arguments(C "" "" "UNBUILT" ${ARGN})
  set(dirs ${dir})
  set(built "")
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(srcs ${t} SOURCES)
      get_target_property(base ${t} SOURCE_DIR)
      foreach(s IN LISTS srcs)
        if(s MATCHES "\\$<")
          continue()  # a generator expression: not resolved here
        endif()
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${base} NORMALIZE)
        list(APPEND built ${s})
      endforeach()
    endforeach()
  endwhile()
  set(unbuilt "")
  foreach(f IN LISTS C_UNBUILT)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND unbuilt ${path})
  endforeach()
  set(existing "")
  foreach(f IN LISTS unbuilt)
    if(EXISTS ${f})
      list(APPEND existing ${f})
    endif()
  endforeach()
  vostrel_fail_on_rest(unbuilt existing "${what} left unbuilt on purpose that do not exist")
  list(APPEND built ${unbuilt})
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${dir}/*.c ${dir}/*.cpp)
  vostrel_fail_on_rest(sources built "${what} that no target of this configure builds (add each to a target, or delete it)")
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
