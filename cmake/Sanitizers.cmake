if(ZELCORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # Instrumented, a position-independent test binary spends most of a short
  # test's run on millions of start-up relocations, and CTest starts it once
  # per test: executables link at a fixed address instead.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
