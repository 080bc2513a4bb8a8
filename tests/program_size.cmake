# Fails when a stripped program is larger than LIMIT bytes: the small builds
# are for routers with 16 MB of flash and for consoles at 115200 baud.
# -DSTRIP=... -DPROGRAMS=a;b -DLIMIT=bytes -DSCRATCH=dir
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${STRIP} -o ${SCRATCH}/${name}.stripped ${program} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${STRIP} could not strip ${program}")
  endif()
  file(SIZE ${SCRATCH}/${name}.stripped size)
  if(size GREATER LIMIT)
    message(FATAL_ERROR "${name} is ${size} bytes stripped, more than ${LIMIT}")
  endif()
  message(STATUS "${name}: ${size} bytes stripped (at most ${LIMIT})")
endforeach()
