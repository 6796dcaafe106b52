# Warnings for our own targets only; third-party code keeps its own flags.
add_library(parsum_warnings INTERFACE)
target_compile_options(parsum_warnings INTERFACE -Wall -Wextra $<$<BOOL:${PARSUM_WERROR}>:-Werror>)
