# Unit tests of the HLS session. The line model needs nothing else; the URL rules and the session
# run over hand-made playlists and cache files, with no upstream (fetches go to a closed port).
quilm_add_test(NAME hls_playlist_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hls_playlist_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/hls_playlist.cpp
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME hls_url_rules_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hls_url_rules_test.cpp
               LIBS quilm_stream_proxy platform
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME hls_session_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hls_session_test.cpp
               LIBS quilm_stream_proxy platform
               LABELS unit TIMEOUT 120)
