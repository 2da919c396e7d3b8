# Warnings are errors for the project's own targets; third-party headers are
# included as system headers and stay out of it.
function(zelcora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
