# Tests of the session core and the interactive tool.
scenewatch_test(NAME app_prompt_test SOURCES app_prompt_test.cc LIBS scenewatch_core)
scenewatch_test(NAME app_detect_test SOURCES app_detect_test.cc LIBS scenewatch_core)
scenewatch_test(NAME app_align_test SOURCES app_align_test.cc LIBS scenewatch_core)
scenewatch_test(NAME app_session_test SOURCES app_session_test.cc LIBS scenewatch_core)
