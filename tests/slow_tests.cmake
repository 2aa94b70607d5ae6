# Read by ctest once the test programs have listed their tests: of the tests that the
# quick test preset runs, the few that each take many seconds (a stream of megabytes
# decoded, every recording decoded again) get the label slow besides their own, and the
# preset leaves them out.

# Every test of `list` (the names a test program listed) whose name matches `pattern`
# gets the labels `area` and slow.
function(label_slow area list pattern)
  foreach(name IN LISTS ${list})
    if(name MATCHES "${pattern}")
      set_tests_properties("${name}" PROPERTIES LABELS "${area};slow")
    endif()
  endforeach()
endfunction()

label_slow(cli cli_tests_TESTS "/zero_stream_ignores_input ")
label_slow(recordings unwarble_tests_TESTS "^Senders/UnwarbleRoundTrip\\.DecodesTheSendersFileExactly/zero_")
label_slow(recordings decoder_paths_tests_TESTS "^DecoderPaths\\.AgreeOnEveryRecording$")
