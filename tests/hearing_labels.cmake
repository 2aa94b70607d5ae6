# Read by ctest once hearing_tests has listed its tests: each carries the label hearing
# beside sim, so that ctest -L hearing runs them alone and the quick preset leaves them out.
foreach(name IN LISTS hearing_tests_TESTS)
  set_tests_properties("${name}" PROPERTIES LABELS "sim;hearing")
endforeach()
