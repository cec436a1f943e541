# Looks for every system library the build needs before anything is built, and stops with one
# message naming each missing one and the Debian package that brings it, so that one install
# command mends them all (instead of one failed configure per library).
include(CheckCXXSourceCompiles)

set(_karvel_missing "")   # lines of the message
set(_karvel_packages "")  # Debian packages to install

macro(_karvel_missing what package)
  list(APPEND _karvel_missing "  ${what} (Debian package ${package})")
  list(APPEND _karvel_packages ${package})
endmacro()

# The compiler and its standard library must have C++20's std::source_location and concepts
# (GCC 11 or later).
if(NOT CMAKE_CXX_COMPILER)
  _karvel_missing("a C++ compiler" g++)
else()
  check_cxx_source_compiles(
    "#include <concepts>\n#include <source_location>\nint main() { return std::source_location::current().line() > 0 ? 0 : 1; }"
    KARVEL_HAS_CXX20)
  if(NOT KARVEL_HAS_CXX20)
    _karvel_missing("a C++20 compiler and standard library (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} is too old)" g++)
  endif()
  find_package(Threads QUIET)
  if(NOT Threads_FOUND)
    _karvel_missing("POSIX threads" libc6-dev)
  endif()
endif()

if(KARVEL_MODULE)
  find_package(Python 3.11 QUIET COMPONENTS Interpreter Development.Module)
  if(NOT Python_Development.Module_FOUND)
    _karvel_missing("the headers of Python >= 3.11 (those of Debian's own python3, other interpreters bring theirs)" python3-dev)
  endif()

  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(LUAJIT QUIET IMPORTED_TARGET luajit>=2.1)
    if(NOT LUAJIT_FOUND)
      _karvel_missing("LuaJIT >= 2.1 (pkg-config module luajit), for Lua cost functions" libluajit-5.1-dev)
    endif()
  else()
    _karvel_missing("pkg-config, to find LuaJIT" pkg-config)
    _karvel_missing("LuaJIT >= 2.1 (not looked for without pkg-config), for Lua cost functions" libluajit-5.1-dev)
  endif()

  # Libraries in the multiarch directories are found only once the compiler has told CMake the
  # target's architecture.
  if(CMAKE_CXX_COMPILER)
    find_package(ICU QUIET COMPONENTS uc)
    if(NOT ICU_FOUND)
      _karvel_missing("ICU's common library (uc), for the Unicode properties of quoted names" libicu-dev)
    endif()
  else()
    _karvel_missing("ICU's common library (uc, not looked for without a compiler), for the Unicode properties of quoted names" libicu-dev)
  endif()
endif()

if(KARVEL_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    _karvel_missing("GoogleTest, for the C++ tests (configure with -DKARVEL_TESTS=OFF to skip them)" libgtest-dev)
  endif()
  find_package(Eigen3 3.4 QUIET NO_MODULE)
  if(NOT Eigen3_FOUND)
    _karvel_missing("Eigen >= 3.4, the reference SVD of the C++ RMSD tests" libeigen3-dev)
  endif()
endif()

if(KARVEL_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    _karvel_missing("Google Benchmark, for the C++ benchmarks" libbenchmark-dev)
  endif()
endif()

if(_karvel_missing)
  list(REMOVE_DUPLICATES _karvel_packages)
  list(JOIN _karvel_missing "\n" _karvel_lines)
  list(JOIN _karvel_packages " " _karvel_install)
  message(FATAL_ERROR
    "karvel cannot be built: these system libraries are missing:\n"
    "${_karvel_lines}\n"
    "On Debian or Ubuntu, install them with:\n"
    "  sudo apt-get install ${_karvel_install}\n")
endif()
