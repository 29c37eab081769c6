# Unit tests of the casting modules.
quilm_add_test(NAME casting_messages_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/casting_messages_test.cpp
               LIBS quilm_casting PkgConfig::PUGIXML
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME airplay_module_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/airplay_module_test.cpp
               LIBS quilm_casting
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME description_fetch_queue_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/description_fetch_queue_test.cpp
               LIBS quilm_casting
               LABELS unit TIMEOUT 60)
quilm_add_test(NAME cast_url_and_order_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cast_url_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/cast_order_test.cpp
               LIBS quilm_casting
               LABELS unit TIMEOUT 60)
