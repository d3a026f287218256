# varnel_add_library(NAME)
#
# Defines the library as the static target NAME: every source under varnel/ (runtime/, net/,
# connection/, tls/, ftp/, tool/) but tool/main.cpp, with includes under the project's name
# ("varnel/ftp/IdFTP.h"), C++20, the anonymous password the build chose, and the project's warnings. One static target, because TIdTCPClient
# (net/) derives from TIdTCPConnection (connection/). The main build makes the library from it and
# adds what installing needs; the fuzz build makes its own copy and adds the fuzzing flags, so both
# compile the same sources the same way.
# Includes read "varnel/net/IdStack.h" in the library, its tests and programs that use it, so that
# no folder name of ours can meet another library's: the folders stand under varnel/ at the
# repository's root, which is the include root, and installing copies the public headers to
# include/varnel/ (CMakeLists.txt).
# The system the library is built for: windows (MinGW-w64) or posix (everything else).
if(WIN32)
  set(VARNEL_PLATFORM windows)
else()
  set(VARNEL_PLATFORM posix)
endif()

# TLS (varnel/tls/): OpenSSL 3 where the system has it; a build without it has the same classes,
# which refuse to make a context, so that a caller requiring TLS fails before anything is sent.
# Windows has no OpenSSL of its own: the preset windows turns TLS on and names the static libraries
# scripts/build-openssl-windows.sh builds from Debian's source (OPENSSL_ROOT_DIR,
# OPENSSL_USE_STATIC_LIBS); a Windows build configured without them has no TLS.
if(WIN32)
  set(_varnel_tls_default OFF)
else()
  set(_varnel_tls_default ON)
endif()
option(VARNEL_TLS "Build the TLS layer with OpenSSL 3" ${_varnel_tls_default})
if(VARNEL_TLS)
  if(CMAKE_CROSSCOMPILING AND OPENSSL_ROOT_DIR)
    # The cross build looks for libraries in the MinGW-w64 tree alone
    # (cmake/mingw-w64-x86_64.cmake); the OpenSSL built for it stands outside that tree.
    list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
  endif()
  find_package(OpenSSL 3 REQUIRED)
  set(VARNEL_TLS_BACKEND openssl)
else()
  set(VARNEL_TLS_BACKEND none)
endif()

function(varnel_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/varnel/runtime/*.cpp ${PROJECT_SOURCE_DIR}/varnel/net/*.cpp
    ${PROJECT_SOURCE_DIR}/varnel/connection/*.cpp ${PROJECT_SOURCE_DIR}/varnel/tls/*.cpp
    ${PROJECT_SOURCE_DIR}/varnel/ftp/*.cpp
    ${PROJECT_SOURCE_DIR}/varnel/tool/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tool/main\\.cpp$")
  # What meets the operating system lives in a folder per system beside the code that uses it:
  # varnel/net/posix/ and net/windows/, varnel/runtime/posix/ and runtime/windows/, and the
  # system's trusted roots in varnel/tls/openssl/posix/ and tls/openssl/windows/.
  file(GLOB platform_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/varnel/runtime/${VARNEL_PLATFORM}/*.cpp
    ${PROJECT_SOURCE_DIR}/varnel/net/${VARNEL_PLATFORM}/*.cpp
    ${PROJECT_SOURCE_DIR}/varnel/tls/${VARNEL_TLS_BACKEND}/*.cpp
    ${PROJECT_SOURCE_DIR}/varnel/tls/${VARNEL_TLS_BACKEND}/${VARNEL_PLATFORM}/*.cpp)
  list(APPEND sources ${platform_sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  # The socket calls' shared part (varnel/net/SocketApi.cpp) includes "SocketApiSystem.h", the
  # private header of the backend being built; this folder, of this system only, is where it is
  # found. So the shared file names no system, and holds no #ifdef to choose one, and the header
  # stays out of the include path of programs that use the library.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/varnel/net/${VARNEL_PLATFORM})
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_definitions(${name} PRIVATE
    VARNEL_DEFAULT_ANONYMOUS_PASSWORD="${VARNEL_DEFAULT_ANONYMOUS_PASSWORD}")
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:varnel_warnings>)
  if(VARNEL_TLS)
    target_link_libraries(${name} PUBLIC OpenSSL::SSL OpenSSL::Crypto)
    if(WIN32)
      # What the static libcrypto needs of the system, as its own libcrypto.pc lists it (user32
      # and advapi32 come with every MinGW-w64 link), and crypt32 for the trusted roots
      # (varnel/tls/openssl/windows/).
      target_link_libraries(${name} PUBLIC ws2_32 gdi32 crypt32)
    endif()
  endif()
  if(WIN32)
    # Windows Sockets 2; Windows 10 and later, for the system calls the backend uses.
    target_link_libraries(${name} PUBLIC ws2_32)
    target_compile_definitions(${name} PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
    # No AVX2 Base64 encoder: MinGW-w64's GCC may spill 32-byte vectors to the stack with aligned
    # moves while Windows aligns the stack to 16 bytes only, which crashes at random.
    target_compile_definitions(${name} PRIVATE VARNEL_BASE64_NO_AVX2)
  endif()
endfunction()
