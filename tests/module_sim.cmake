# Fixtures: pseudo-terminals, child processes and the simulated module;
# and the module as a program of its own, for demonstrations and the boards
# (on the host, or on a board for a link the board makes to itself), never
# installed.
find_package(Threads REQUIRED)
add_library(test_support STATIC
  support/pty_pair.cpp support/process.cpp support/simulated_module.cpp)
target_include_directories(test_support PUBLIC support)
target_link_libraries(test_support PUBLIC Threads::Threads util)

add_executable(jixin_module_sim support/module_sim_main.cpp)
target_link_libraries(jixin_module_sim PRIVATE test_support)
jixin_link_mode(jixin_module_sim)
