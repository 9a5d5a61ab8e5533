# Third-party dependencies: Debian packages, plus the llama.cpp/ggml release that scripts/build-llama
# builds into a machine-wide cache folder.
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
include(GoogleTest)

add_compile_definitions(SPDLOG_FMT_EXTERNAL)

set(QM_LLAMA_RELEASE v0.4.0-nlc3.21.1)
# "-dl": ggml as shared libraries with its back ends as modules loaded at run time (one CPU module per
# x86-64 level). A cache of the older static build never matches this name.
set(QM_LLAMA_CACHE "$ENV{QM_LLAMA_CACHE}")
if(NOT QM_LLAMA_CACHE)
  if(DEFINED ENV{QM_LLAMA_CACHE_ROOT})
    set(QM_LLAMA_CACHE "$ENV{QM_LLAMA_CACHE_ROOT}/llama-${QM_LLAMA_RELEASE}-dl")
  else()
    set(QM_LLAMA_CACHE "/var/cache/quillmoor/llama-${QM_LLAMA_RELEASE}-dl")
  endif()
endif()
if(NOT EXISTS "${QM_LLAMA_CACHE}/.complete")
  message(FATAL_ERROR "llama.cpp is not built at ${QM_LLAMA_CACHE}; run scripts/bootstrap")
endif()
set(QM_LLAMA_SRC ${QM_LLAMA_CACHE}/src)
set(QM_LLAMA_LIB ${QM_LLAMA_CACHE}/lib)
set(QM_LLAMA_BIN ${QM_LLAMA_CACHE}/bin CACHE PATH "llama.cpp's own tools (peers for tests and benchmarks)")
set(QM_LLAMA_MODELS ${QM_LLAMA_SRC}/models CACHE PATH "llama.cpp's vocabulary files and chat templates")

function(qm_llama_lib target kind file)
  add_library(${target} ${kind} IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QM_LLAMA_LIB}/${file})
endfunction()
qm_llama_lib(qm_ext_ggml_base SHARED libggml-base.so)
qm_llama_lib(qm_ext_ggml SHARED libggml.so)
qm_llama_lib(qm_ext_llama SHARED libllama.so)
qm_llama_lib(qm_ext_common SHARED libllama-common.so)
qm_llama_lib(qm_ext_mtmd SHARED libmtmd.so)
qm_llama_lib(qm_ext_common_base STATIC libllama-common-base.a)

# The shared libraries and the back-end modules (every CPU variant, RPC) a program loads: copied
# beside an executable that is meant to run on its own (qm_ggml_beside). A library is needed under
# its versioned name ("libllama.so.0"), a module under its one name; the link names and the fully
# versioned files would only be copies of the same bytes.
file(GLOB QM_LLAMA_RUNTIME_FILES LIST_DIRECTORIES false ${QM_LLAMA_LIB}/lib*.so.* ${QM_LLAMA_LIB}/libggml-cpu-*.so
     ${QM_LLAMA_LIB}/libggml-rpc.so)
list(FILTER QM_LLAMA_RUNTIME_FILES EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9.]+$")

# ggml: the tensor library. Its CPU and RPC back ends are not linked: they are modules that
# ggml_kit/backends loads at start, the best CPU variant the processor runs.
add_library(qm_ggml INTERFACE)
target_include_directories(qm_ggml SYSTEM INTERFACE ${QM_LLAMA_SRC}/ggml/include)
target_link_libraries(qm_ggml INTERFACE qm_ext_ggml qm_ext_ggml_base Threads::Threads ${CMAKE_DL_LIBS} m)

add_library(qm_llama INTERFACE)
target_include_directories(qm_llama SYSTEM INTERFACE ${QM_LLAMA_SRC}/include)
target_link_libraries(qm_llama INTERFACE qm_ext_llama qm_ggml)

# llama-common carries its own copy of a JSON library; its include folder is added after ours so
# our code keeps Debian's nlohmann/json.
add_library(qm_llama_common INTERFACE)
target_include_directories(qm_llama_common SYSTEM INTERFACE ${QM_LLAMA_SRC}/common)
target_include_directories(qm_llama_common SYSTEM AFTER INTERFACE ${QM_LLAMA_SRC}/vendor)
target_link_libraries(qm_llama_common INTERFACE qm_ext_common qm_ext_common_base qm_llama)

add_library(qm_mtmd INTERFACE)
target_include_directories(qm_mtmd SYSTEM INTERFACE ${QM_LLAMA_SRC}/tools/mtmd)
target_link_libraries(qm_mtmd INTERFACE qm_ext_mtmd qm_llama)

# qm_ggml_beside(<executable>): the program runs on the copies of the shared libraries and back-end
# modules put beside it after each link, found through $ORIGIN, so the folder can be moved as a whole.
function(qm_ggml_beside target)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH TRUE INSTALL_RPATH "$ORIGIN")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QM_LLAMA_RUNTIME_FILES} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# Boost.URL: compiled once here; link qm_boost_url to use it.
add_library(qm_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(qm_boost_url PUBLIC Boost::boost)
target_compile_definitions(qm_boost_url PUBLIC BOOST_URL_NO_LIB)
