# A program that loads policy modules in a fresh process of its own, for the
# tests of what the engine sets up once per process (the compilation cache).
if(TARGET opawasm_test)
  add_executable(policy_probe ${PROJECT_SOURCE_DIR}/tests/policy_probe/policy_probe.cc)
  target_link_libraries(policy_probe PRIVATE solvantrix::opawasm solvantrix_warnings)
  add_dependencies(opawasm_test policy_probe)
  target_compile_definitions(opawasm_test PRIVATE SOLVANTRIX_POLICY_PROBE="$<TARGET_FILE:policy_probe>")
endif()

# Only the engine adapter's folder knows wasmtime: no other file includes a
# header that declares its C API.
add_test(NAME engine_boundary
  COMMAND ${SOLVANTRIX_PYTHON_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/layering/engine_boundary.py ${PROJECT_SOURCE_DIR})
set_tests_properties(engine_boundary PROPERTIES TIMEOUT ${SOLVANTRIX_TEST_TIMEOUT})
