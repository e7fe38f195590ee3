# The one place that says which warnings our own targets build with. Warnings
# are fatal only when asked for (our scripts and CI do), so a user's newer
# compiler with new warnings still builds.
option(PMX_WERROR "Treat compiler warnings as errors" OFF)

function(pmx_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  if(PMX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
