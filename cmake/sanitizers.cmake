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
endif()
