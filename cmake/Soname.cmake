# wctp_soname(VARIABLE LIBRARY PREFIX FALLBACK): the name to open LIBRARY by at run time, its
# SONAME, read from the file the development link points at (named by the SONAME and the rest of
# the version); FALLBACK when that file's name does not tell it.
function(wctp_soname variable library prefix fallback)
  get_filename_component(real_file "${library}" REALPATH)
  get_filename_component(real_name "${real_file}" NAME)
  string(REPLACE "." "\\." escaped "${prefix}")
  if(real_name MATCHES "^(${escaped}\\.so\\.[0-9]+)")
    set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${variable} "${fallback}" PARENT_SCOPE)
  endif()
endfunction()
