# Run as a script (cmake -DROOT=<source> -DSTAMP=<file> -DVIEWS=<a,b> -P workspace_includes.cmake):
# fails when a source of the workspace's library includes a header of one of
# the view packages it only hosts (they register their kinds from their own
# packages), so the workspace stays above none of them. Its tests, benches,
# driver and seams may still reach a view to check what it shows.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" views "${VIEWS}")
file(GLOB_RECURSE sources ${ROOT}/desktop/app/workspace/*.cpp ${ROOT}/desktop/app/workspace/*.hpp)
set(found "")
foreach(source ${sources})
  file(RELATIVE_PATH rel ${ROOT} ${source})
  if(rel MATCHES "^desktop/app/workspace/(api|seams)/" OR rel MATCHES "(_test|_bench)\\.cpp$" OR rel MATCHES "/desk_[a-z_]*_main\\.cpp$")
    continue()
  endif()
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"desktop/app/views/")
  foreach(line ${includes})
    string(REGEX MATCH "\"desktop/app/views/([^/\"]*)/[^\"]*\"" header "${line}")
    set(view "${CMAKE_MATCH_1}")
    if(view IN_LIST views)
      string(APPEND found "\n  ${rel} includes ${header}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the workspace hosts these views and includes none of them:${found}")
endif()
file(WRITE ${STAMP} "")
