# JUCE's modules are INTERFACE libraries whose sources compile into whoever links them.
# They are compiled once, here, into one static library that the application and every
# test link; its definitions and include folders are passed on to those users.
add_library(zorv_juce STATIC)
target_link_libraries(zorv_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_audio_basics
        juce::juce_audio_devices
    PUBLIC
        juce::juce_recommended_config_flags
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_definitions(zorv_juce PUBLIC
    JUCE_STANDALONE_APPLICATION=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_MODAL_LOOPS_PERMITTED=1)
target_compile_definitions(zorv_juce INTERFACE
    $<TARGET_PROPERTY:zorv_juce,COMPILE_DEFINITIONS>)
target_include_directories(zorv_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:zorv_juce,INCLUDE_DIRECTORIES>)
