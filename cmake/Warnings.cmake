# Warnings every target of ours builds with.
add_library(hostdesk_warnings INTERFACE)
target_compile_options(hostdesk_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Boost.Asio coroutines trip this one in g++ 12 without a real problem.
  target_compile_options(hostdesk_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# Sanitizers for the asan preset: HOSTDESK_SANITIZE=address,undefined
set(HOSTDESK_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list")
if(HOSTDESK_SANITIZE)
  add_compile_options(-fsanitize=${HOSTDESK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${HOSTDESK_SANITIZE})
endif()
