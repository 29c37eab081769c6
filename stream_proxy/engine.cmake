# Unit tests of the proxy's URLs, module conversions, request-head parsing and statistics.
quilm_add_test(NAME proxy_urls_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proxy_urls_test.cpp
               LIBS quilm_stream_proxy platform
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME proxy_engine_unit_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_stream_proxy_engine_test.cpp
               LIBS quilm_stream_proxy platform
               LABELS unit TIMEOUT 60)
