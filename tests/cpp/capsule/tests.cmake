# Cross-check of the bundle format against independent libraries: a small
# tool writes and reads bundles with the engine, a Python checker decodes
# them with cbor2 and decrypts them with the cryptography package (and the
# other way round).
if(TARGET solvantrix_capsule)
  add_executable(capsule_check_tool ${PROJECT_SOURCE_DIR}/tests/capsule_check/capsule_check_tool.cc)
  target_link_libraries(capsule_check_tool PRIVATE solvantrix::capsule solvantrix_warnings)
  add_test(NAME capsule_python_cross_check
    COMMAND ${SOLVANTRIX_PYTHON_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/capsule_check/check_bundle.py
            $<TARGET_FILE:capsule_check_tool>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(capsule_python_cross_check PROPERTIES TIMEOUT ${SOLVANTRIX_TEST_TIMEOUT})
endif()
