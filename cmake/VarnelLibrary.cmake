# varnel_add_library(NAME)
#
# Defines the library as the static target NAME: every source of runtime/, net/, connection/, ftp/
# and tool/ but tool/main.cpp, with includes under the project's name ("varnel/ftp/IdFTP.h"), C++20, the anonymous
# password the build chose, and the project's warnings. One static target, because TIdTCPClient
# (net/) derives from TIdTCPConnection (connection/). The main build makes the library from it and
# adds what installing needs; the fuzz build makes its own copy and adds the fuzzing flags, so both
# compile the same sources the same way.
# Includes read "varnel/net/IdStack.h" in the library, its tests and programs that use it, so that
# no folder name of ours can meet another library's. The source folders keep their places: the
# build tree gets a folder varnel/ whose entries link to them, and installing copies the headers to
# include/varnel/ (CMakeLists.txt).
set(VARNEL_BUILD_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
foreach(folder runtime net connection ftp tool)
  if(NOT EXISTS ${VARNEL_BUILD_INCLUDE_DIR}/varnel/${folder})
    file(MAKE_DIRECTORY ${VARNEL_BUILD_INCLUDE_DIR}/varnel)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${VARNEL_BUILD_INCLUDE_DIR}/varnel/${folder}
         SYMBOLIC)
  endif()
endforeach()

function(varnel_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/runtime/*.cpp ${PROJECT_SOURCE_DIR}/net/*.cpp
    ${PROJECT_SOURCE_DIR}/connection/*.cpp ${PROJECT_SOURCE_DIR}/ftp/*.cpp
    ${PROJECT_SOURCE_DIR}/tool/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tool/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${VARNEL_BUILD_INCLUDE_DIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_definitions(${name} PRIVATE
    VARNEL_DEFAULT_ANONYMOUS_PASSWORD="${VARNEL_DEFAULT_ANONYMOUS_PASSWORD}")
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:varnel_warnings>)
endfunction()
