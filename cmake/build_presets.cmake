# cmake -DSOURCE_DIR=<tree> -DPRESETS=<a;b> -P build_presets.cmake
# Builds each preset from the current sources, configuring it first if its
# build tree is new; fails if any build fails. A suite that tests programs
# of another build runs this first, so it never tests stale ones.
foreach(preset IN LISTS PRESETS)
  if(NOT EXISTS ${SOURCE_DIR}/build/${preset}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset ${preset}
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "configuring ${preset} failed")
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "building ${preset} failed")
  endif()
endforeach()
