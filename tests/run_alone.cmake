# Read by ctest after the discovered tests are defined (see CMakeLists.txt).
set_tests_properties(ExtremeRatesE2e.AbsurdHeadersPlayWhileTheDaemonAnswersAndOtherSoundsPlay
                     PROPERTIES RUN_SERIAL TRUE)
