# Included by ctest after the discovered tests (TEST_INCLUDE_FILES). ctest starts the tests of
# highest COST first; without it every test of a clean build costs the same, and a test of minutes
# that happens to start last keeps the run going on one core while the others idle. Once a run
# has recorded what each test took (Testing/Temporary/CTestCostData.txt) ctest orders by that
# instead. Seconds, roughly, on an idle 8-core machine: only their order matters. The real-window
# tests and the package test (which builds two releases first) lead; unlisted tests cost nothing.
# The first pattern that matches a test gives its cost: a test of its own goes before its suite's.
set(_sarvo_test_costs
  "^UpdatePackageWindow[.]" 280
  "^OlderSessionWindow[.]" 80
  "^SessionCaptureWindow[.]" 70
  "^SessionWindow[.]" 55
  "SessionWindowPages[.]" 50
  "^CaptureCloseWindow[.]" 40
  "^ProfileSetupWindow[.]" 40
  "^InterruptedSession[.]" 35
  "^SignInWindow[.]" 25
  "^RecorderOnPulse[.]" 25
  "^DictationWindow[.]" 25
  "^RunCommandWindow[.]" 20
  "^NativeRecordingEndToEnd[.]" 15
  "^StoreCrash[.]" 10
  "^RealWindow[.]" 8
  "^CaptureInTheWindow[.]" 7
  # Its table of hostile bodies takes minutes on a busy machine: started late on two cores, it
  # alone would keep the run going.
  "^BridgeInTheWindow[.]HostileBodies" 100
  "^BridgeInTheWindow[.]ALargeBody" 20
  "^BridgeInTheWindow[.]" 7
  "^DeliveryEngineTest[.]FaultMatrix" 9)
get_cmake_property(_sarvo_variables VARIABLES)
foreach(_sarvo_list IN LISTS _sarvo_variables)
  if(NOT _sarvo_list MATCHES "^tests_.*_TESTS$")
    continue()
  endif()
  foreach(_sarvo_test IN LISTS ${_sarvo_list})
    set(_sarvo_rest ${_sarvo_test_costs})
    while(_sarvo_rest)
      list(POP_FRONT _sarvo_rest _sarvo_pattern _sarvo_cost)
      if(_sarvo_test MATCHES "${_sarvo_pattern}")
        set_tests_properties("${_sarvo_test}" PROPERTIES COST ${_sarvo_cost})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
