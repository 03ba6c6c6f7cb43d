# The hardening that Debian builds its own packages with (dpkg-buildflags on Debian 12, with
# hardening=+all as most network daemons there use): the program is a network service fed by
# other machines for weeks, and these turn a memory fault that slipped through into a clean
# abort instead of a foothold.
#
#   -D_FORTIFY_SOURCE=2          bounds-checked memcpy, read, snprintf... (__*_chk) wherever
#                                the compiler knows the size of the destination
#   -Wformat -Werror=format-security
#                                no printf-like call with a format that is not a literal
#   -Wdate-time                  no __DATE__ or __TIME__, which would make each build differ
#   -Wl,-z,relro -Wl,-z,now      the relocations resolved at start and then made read-only, so
#                                that no overwrite of the symbol table redirects a call
#   PIE                          the compiler's default on Debian; lintian checks it too
#   -fstack-protector-strong     a canary in every function with a local array or an address
#                                taken: only where TAPCAT_STACK_PROTECTOR is on, as in the
#                                package's build (preset deb, make package)
#
# Measured on the converter, one thread, CPU per message beside a build without any of them:
# the stack protector costs 3 to 4%, everything else nothing that shows; so the release program
# has everything but the canaries, and the package has them too.
#
# The optimisation stays the build type's own (-O3 for Release, not dpkg's -O2), which the
# program's speed was measured at. Not taken from dpkg-buildflags: -g (the package's program
# is stripped, and no debug-symbol package is made) and -ffile-prefix-map (which only rewrites
# paths in that debug information).
#
# Sanitizer and fuzzing builds are never shipped and get none of this: the sanitizers check
# every access themselves, and fortified calls go around some of their interceptors.
# _FORTIFY_SOURCE needs the optimiser (glibc warns without it), so a Debug build, or one without
# a build type, has the rest but not that.
option(TAPCAT_STACK_PROTECTOR "Stack canaries in every function at risk (the package's build)" OFF)
if(TAPCAT_SANITIZE OR TAPCAT_FUZZ)
  return()
endif()

add_compile_options(-Wformat -Werror=format-security -Wdate-time)
if(TAPCAT_STACK_PROTECTOR)
  add_compile_options(-fstack-protector-strong)
endif()
# Undefined first: a compiler that defines it itself (some distributions' do, at another level)
# would otherwise warn of a redefinition in every file.
set(tapcat_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options($<${tapcat_optimised}:-U_FORTIFY_SOURCE> $<${tapcat_optimised}:-D_FORTIFY_SOURCE=2>)
unset(tapcat_optimised)
add_link_options(LINKER:-z,relro LINKER:-z,now)
