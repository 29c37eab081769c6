# Unit tests of the MP4 sample index. The parser is compiled into the test directly: it needs
# nothing of the session, only the system log.
quilm_add_test(NAME mp4_parser_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mp4_parser_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mp4_parser.cpp
               LIBS quilm_foundation
               LABELS unit TIMEOUT 120)

# The session's index load and playback operations over hand-filled cache files (no upstream).
quilm_add_test(NAME mp4_session_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mp4_session_test.cpp
               LIBS quilm_stream_proxy platform
               LABELS unit TIMEOUT 120)
