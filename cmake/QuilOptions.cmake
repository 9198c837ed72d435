# Compiler settings shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Paths inside the checkout are written relative to it (debug information, __FILE__ and the source
# locations of error frames), so object files, and with them compiler-cache entries, are the same
# in every clone of the tree. The compiler cache hands the compiler paths relative to the build
# folder, hence the second form.
file(RELATIVE_PATH QUIL_SOURCE_FROM_BUILD ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" QUIL_SOURCE_FROM_BUILD "${QUIL_SOURCE_FROM_BUILD}")
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${QUIL_SOURCE_FROM_BUILD}/=)

# Every program and library records only the libraries it calls into: each one more is opened,
# mapped and searched for symbols at every start of the app.
add_link_options(LINKER:--as-needed)
# The loader walks a compact bitmap of relative relocations instead of a table of 24-byte entries
# (a library of ours has tens of thousands), and fewer of the file's pages are read at start.
add_link_options(LINKER:-z,pack-relative-relocs)

option(QUIL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# Warnings for our own targets only; generated and third-party code is left alone.
function(quil_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

if(QUIL_SANITIZE)
  # Line tables are all a sanitizer's report needs; full debug information only costs build time.
  string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  string(REPLACE "-g" "-g1" CMAKE_C_FLAGS_DEBUG "${CMAKE_C_FLAGS_DEBUG}")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Precompiled headers: the standard library, Qt and JSON headers nearly every file of the app and
# its tests parses again. They save about a tenth of a cold build (a seventh of a typical file); the
# rest is template instantiation and code generation, which no header cache saves. The small
# targets (helper, core, service) compile too few files for a header cache to pay for itself.
option(QUIL_PRECOMPILED_HEADERS "Precompile the headers most files of the app and its tests include" ON)
set(QUIL_COMMON_HEADERS
  <algorithm> <chrono> <expected> <functional> <map> <memory> <optional> <string> <string_view>
  <vector>
  <QCoreApplication> <QDateTime> <QDebug> <QEventLoop> <QObject> <QPointer> <QString> <QStringList>
  <QWidget>
  <nlohmann/json.hpp> <qcoro/qcorotask.h>)

function(quil_precompiled_headers target)
  if(QUIL_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${QUIL_COMMON_HEADERS} ${ARGN})
  endif()
endfunction()
