# Unit tests of the progressive session (no upstream: hand-filled cache files, socket pairs).
quilm_add_test(NAME proxy_session_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proxy_session_test.cpp
               LIBS quilm_stream_proxy platform
               LABELS unit TIMEOUT 120)
