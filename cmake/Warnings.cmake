# The project's own targets are built with these warnings; third-party headers
# are included as system headers and stay out of it. ZELCORA_WARNINGS_AS_ERRORS
# turns them into errors.
function(zelcora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZELCORA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
