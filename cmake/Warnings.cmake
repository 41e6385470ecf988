# Common warning and sanitizer flags, applied to every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(TESSIVO_WERROR)
  add_compile_options(-Werror)
endif()
if(TESSIVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
