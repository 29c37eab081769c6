# Unit tests of the casting modules and the cookie step.
quilm_add_test(NAME casting_messages_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/casting_messages_test.cpp
               LIBS quilm_casting PkgConfig::PUGIXML
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME airplay_module_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/airplay_module_test.cpp
               LIBS quilm_casting
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME video_source_cookies_test
               SOURCES ${PROJECT_SOURCE_DIR}/player/video_source_cookies/video_source_cookies_test.cpp
               LIBS quilm_video_source_cookies
               LABELS unit TIMEOUT 60)
