# Debian's hardening flags (dpkg-buildflags with hardening=+all), for every
# ELF build with GCC or Clang: stack protection, checked libc calls, format
# checks, and a relocation table that is read-only once the program runs.
# _FORTIFY_SOURCE works only with optimisation, so Debug builds go without it.
option(KORVANE_HARDENING "Build with Debian's hardening flags (ELF, GCC or Clang)" ON)

if(KORVANE_HARDENING AND UNIX AND NOT APPLE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
