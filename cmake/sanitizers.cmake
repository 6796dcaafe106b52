# Everything built, GoogleTest included, under the sanitizers named in
# PARSUM_SANITIZERS; any report ends the process, so a test cannot pass over it.
if(PARSUM_SANITIZERS)
  add_compile_options(-fsanitize=${PARSUM_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PARSUM_SANITIZERS})
endif()
