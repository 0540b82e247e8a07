# The minute under full CPU load, findable with `ctest -L stress` (and left out with -LE).
set(pellora_stress_test DurabilityE2ETest.UnderFullCpuLoadEveryFrameIsInTheFileOrReported)
list(FIND record_durability_e2e_tests_TESTS ${pellora_stress_test} pellora_stress_index)
if(pellora_stress_index GREATER -1)
  set_tests_properties(${pellora_stress_test}
    PROPERTIES LABELS "e2e;stress" RUN_SERIAL TRUE RESOURCE_LOCK pellora-audio-session
    TIMEOUT 180)
endif()
