# Every test ends within a bounded time and carries the label `fast` or `slow`, so that
# `ctest -L fast` answers in seconds and a hang fails instead of waiting for CTest's default of
# 25 minutes. A folder that adds tests calls qel_test_policy() once; each of its tests states
# its label where it is added (LABELS fast or slow) and gets its TIMEOUT from that label, unless
# it sets one of its own. A test without a label counts as slow: it may be, and a fast run
# stays fast. The test `test_policy` checks the whole suite for a label and a timeout on every
# test, so a folder that forgets the call fails there.
#
# The limits hold on a busy two-core machine: on an idle 15-core one the slowest fast test
# takes about 3 s, the slowest slow test about 40 s.
set(QEL_FAST_TEST_TIMEOUT 120)
set(QEL_SLOW_TEST_TIMEOUT 900)

# Applies the policy to the calling folder's tests once the folder has added them all.
function(qel_test_policy)
    cmake_language(DEFER CALL qel_apply_test_policy)
endfunction()

function(qel_apply_test_policy)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test ${tests})
        get_test_property(${test} LABELS labels)
        if(NOT labels)
            set(labels slow)
            set_tests_properties(${test} PROPERTIES LABELS slow)
        endif()
        get_test_property(${test} TIMEOUT timeout)
        if(NOT timeout)
            if(fast IN_LIST labels)
                set_tests_properties(${test} PROPERTIES TIMEOUT ${QEL_FAST_TEST_TIMEOUT})
            else()
                set_tests_properties(${test} PROPERTIES TIMEOUT ${QEL_SLOW_TEST_TIMEOUT})
            endif()
        endif()
    endforeach()
endfunction()
