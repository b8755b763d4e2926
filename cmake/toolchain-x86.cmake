# Cross build of the 32-bit deliverables (run by the tests on a private 32-bit
# Wine under user-mode emulation).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(QAV_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${QAV_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QAV_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${QAV_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QAV_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
