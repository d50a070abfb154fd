include(GoogleTest)

# vc_add_gtest(<target>
#     SOURCES <file>...               the test program's sources
#     [LIBS <target>...]              linked besides test_support (which brings vc_convert and gtest)
#     [DEFINITIONS <name=value>...]   compile definitions
#     [DEPENDS <target>...]           built first, e.g. a program the tests start
#     [LABELS <label>...]             CTest labels of every test in it
#     [PROPERTIES <name> <value>...]  further properties of every test in it
#     [NO_DISCOVERY])                 the caller registers the test itself, e.g. under a wrapper
#
# Every label also names a target, <label>_tests, that builds just the programs carrying it: a
# build that runs only `ctest -L <label>` builds that target and nothing else.
function(vc_add_gtest target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "NO_DISCOVERY" ""
                          "SOURCES;LIBS;DEFINITIONS;DEPENDS;LABELS;PROPERTIES")
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE test_support ${arg_LIBS})
    target_compile_options(${target} PRIVATE ${VC_TEST_WARNINGS})
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
    if(arg_DEPENDS)
        add_dependencies(${target} ${arg_DEPENDS})
    endif()
    foreach(label IN LISTS arg_LABELS)
        if(NOT TARGET ${label}_tests)
            add_custom_target(${label}_tests)
        endif()
        add_dependencies(${label}_tests ${target})
    endforeach()
    if(arg_NO_DISCOVERY)
        return()
    endif()
    set(properties ${arg_PROPERTIES})
    if(arg_LABELS)
        string(REPLACE ";" "\\;" labels "${arg_LABELS}")
        list(APPEND properties LABELS ${labels})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
