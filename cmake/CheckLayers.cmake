# Fails when a file of the library includes a folder its own folder may not look into, when files
# include each other in a cycle, or when a user of the library (the program, the examples, the
# benchmarks, the fuzz targets) includes what it may not. Run as:
#   cmake -DSOURCE_DIR=<the project's root> [-DSTAMP=file] -P CheckLayers.cmake
# SOURCE_DIR may be given in any form (relative to the working directory, with "." or "..", a
# trailing slash, through a symbolic link): the verdict is the same.
#
# A unit is a header with its source (X.h and X.cpp); a cycle is counted between units of src/.

cmake_minimum_required(VERSION 3.20)

# What each folder of src/ may include, besides itself and the public headers under wctp/.
set(allowed_base "")
set(allowed_Base64 base modWCTP)
set(allowed_modWCTP base Base64)
set(allowed_control base modWCTP Base64)
set(allowed_platform base)
set(allowed_client base modWCTP Base64 platform)
set(allowed_outbox base modWCTP Base64 platform client)
# Third-party headers the lower folders keep out of.
set(platform_only_headers "asio" "curl/" "sodium" "nlohmann/" "openssl/")
set(platform_only_folders base Base64 modWCTP control)

# The library's users, above it: besides the public headers and their own files, the program and
# the examples see nothing; the benchmarks and the fuzz targets measure and fuzz the library's
# folders and use the tests' fakes and support, and the fuzz targets the program's readers too.
set(users cli examples bench fuzz)
set(reaches_cli "")
set(reaches_examples "")
set(reaches_bench library tests)
set(reaches_fuzz library tests program)
set(test_folders fakes support)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake needs -DSOURCE_DIR=<the project's root>")
endif()
# One form of the root, whatever form it was given in, so every path below is relative to it.
file(REAL_PATH "${SOURCE_DIR}" root)
if(NOT IS_DIRECTORY "${root}/src")
  message(FATAL_ERROR "CheckLayers.cmake: ${SOURCE_DIR} holds no src/ folder")
endif()

set(patterns "")
foreach(top src ${users})
  list(APPEND patterns "${root}/${top}/*.h" "${root}/${top}/*.cpp")
endforeach()
file(GLOB_RECURSE files RELATIVE "${root}" ${patterns})
list(SORT files)

file(GLOB library_folders RELATIVE "${root}/src" "${root}/src/*")
set(violations "")
set(units "")

# The layer an include names, as seen from directory: "own" (a file beside it or below),
# "public", "library:<folder>" (a folder of src/), "tests" (the tests' fakes and support), or
# "unknown:<what>". A path that leads out of directory counts where it leads.
function(resolve_include directory target result)
  set(candidate "${root}/${directory}/${target}")
  if(EXISTS "${candidate}")
    cmake_path(NORMAL_PATH candidate)
    file(RELATIVE_PATH where "${root}" "${candidate}")
    string(FIND "${where}" "${directory}/" at)
    if(at EQUAL 0)
      set(layer own)
    elseif(where MATCHES "^src/([^/]+)/")
      set(layer "library:${CMAKE_MATCH_1}")
    elseif(where MATCHES "^include/wctp/")
      set(layer public)
    elseif(where MATCHES "^tests/([^/]+)/" AND CMAKE_MATCH_1 IN_LIST test_folders)
      set(layer tests)
    else()
      set(layer "unknown:${where}")
    endif()
  else()
    string(REGEX MATCH "^[^/]+" first "${target}")
    if(first STREQUAL "wctp")
      set(layer public)
    elseif(first IN_LIST library_folders AND IS_DIRECTORY "${root}/src/${first}")
      set(layer "library:${first}")
    elseif(first IN_LIST test_folders)
      set(layer tests)
    elseif(EXISTS "${root}/cli/${target}")
      set(layer program)  # the program's headers, by their names alone as its own files use them
    else()
      set(layer "unknown:${first}")
    endif()
  endif()
  set(${result} "${layer}" PARENT_SCOPE)
endfunction()

foreach(file ${files})
  get_filename_component(directory "${file}" DIRECTORY)
  string(REGEX MATCH "^[^/]+" top "${file}")
  if(top STREQUAL "src")
    string(REGEX REPLACE "^src/" "" inLibrary "${file}")
    string(REGEX MATCH "^[^/]+" folder "${inLibrary}")
    string(REGEX REPLACE "\\.(h|cpp)$" "" unit "${inLibrary}")
    list(APPEND units ${unit})
  endif()
  file(STRINGS "${root}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      resolve_include("${directory}" "${target}" layer)
      if(top STREQUAL "src")
        if(layer MATCHES "^library:(.*)$")
          set(target_folder "${CMAKE_MATCH_1}")
        elseif(layer STREQUAL "own" OR layer STREQUAL "public")
          set(target_folder "")
        else()
          string(REGEX MATCH "^[^/]+" target_folder "${target}")
        endif()
        if(target_folder AND NOT target_folder STREQUAL folder)
          if(NOT DEFINED allowed_${folder})
            list(APPEND violations "${file}: folder ${folder} has no rule in CheckLayers.cmake")
          elseif(NOT target_folder IN_LIST allowed_${folder})
            list(APPEND violations
              "${file} includes ${target}: ${folder} may not look into ${target_folder}")
          endif()
        endif()
        if(EXISTS "${root}/src/${target}")
          string(REGEX REPLACE "\\.(h|cpp)$" "" target_unit "${target}")
          if(NOT target_unit STREQUAL unit)
            string(MAKE_C_IDENTIFIER "${unit}" key)
            list(APPEND edges_${key} ${target_unit})
          endif()
        endif()
      else()
        set(reach "${reaches_${top}}")
        if(layer STREQUAL "own" OR layer STREQUAL "public")
          # always allowed
        elseif(layer MATCHES "^library:" AND "library" IN_LIST reach)
          # the benchmarks and fuzz targets reach the library's folders
        elseif(layer STREQUAL "tests" AND "tests" IN_LIST reach)
          # and the tests' fakes and support
        elseif(layer STREQUAL "program" AND "program" IN_LIST reach)
          # and the fuzz targets the program's readers
        elseif(reach STREQUAL "")
          list(APPEND violations
            "${file} includes ${target}: ${top}/ uses only the public headers (wctp/...) and its own")
        else()
          list(APPEND violations "${file} includes ${target}: ${top}/ may not look there")
        endif()
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>" AND top STREQUAL "src"
           AND folder IN_LIST platform_only_folders)
      set(header "${CMAKE_MATCH_1}")
      foreach(prefix ${platform_only_headers})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          list(APPEND violations
            "${file} includes <${header}>: only platform/ reaches the platform's libraries")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES units)

# A unit in a cycle reaches itself: grow each unit's reach until it stops growing.
foreach(unit ${units})
  string(MAKE_C_IDENTIFIER "${unit}" key)
  set(reach ${edges_${key}})
  set(frontier ${reach})
  while(frontier)
    set(next "")
    foreach(step ${frontier})
      string(MAKE_C_IDENTIFIER "${step}" step_key)
      foreach(further ${edges_${step_key}})
        if(NOT further IN_LIST reach)
          list(APPEND reach ${further})
          list(APPEND next ${further})
        endif()
      endforeach()
    endforeach()
    set(frontier ${next})
  endwhile()
  if(unit IN_LIST reach)
    list(APPEND violations "${unit} is part of an include cycle")
  endif()
endforeach()

if(violations)
  list(JOIN violations "\n  " message)
  message(FATAL_ERROR "Includes against the library's layering:\n  ${message}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
