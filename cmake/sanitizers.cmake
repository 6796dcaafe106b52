# Everything built, GoogleTest included, under the sanitizers named in
# PARSUM_SANITIZERS; any report ends the process, so a test cannot pass over it.
if(PARSUM_SANITIZERS)
  add_compile_options(-fsanitize=${PARSUM_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PARSUM_SANITIZERS})
  # GCC's runtimes linked in, as Clang links its own: a library preloaded into
  # a test or a program (the scripted clock, anything in the user's
  # LD_PRELOAD) then need not come after a shared runtime.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(PARSUM_SANITIZERS MATCHES "address")
      add_link_options(-static-libasan)
    endif()
    if(PARSUM_SANITIZERS MATCHES "undefined")
      add_link_options(-static-libubsan)
    endif()
  endif()
  # LLVM's OpenMP runtime tells ThreadSanitizer of its own synchronisation
  # through Archer, the tool library installed beside it; without it every
  # team's start and end would read as races. The unit tests load it.
  if(PARSUM_SANITIZERS MATCHES "thread" AND OpenMP_omp_LIBRARY)
    get_filename_component(openmp_dir ${OpenMP_omp_LIBRARY} DIRECTORY)
    find_library(PARSUM_ARCHER_LIBRARY archer HINTS ${openmp_dir} NO_DEFAULT_PATH REQUIRED)
    set(PARSUM_TEST_ENVIRONMENT ENVIRONMENT OMP_TOOL_LIBRARIES=${PARSUM_ARCHER_LIBRARY})
  endif()
endif()
