# Fails when a MIPS program holds a floating-point instruction: on a router
# without an FPU (and without the kernel's FPU emulator) any one of them is
# SIGILL, even in code that a test run never reaches. A hard-float program
# (REFERENCE) must show some, so that a disassembler that does not know the
# instructions cannot pass the programs.
# -DOBJDUMP=... -DPROGRAMS=a;b -DREFERENCE=c
# Coprocessor 1's instructions: loads, stores and moves (ldc1, lwxc1, mfhc1,
# cfc1 ...), its branches (bc1t), the conditional moves on its flags (movf,
# movt) and every formatted operation (add.d, cvt.s.w, c.lt.d ...).
set(fp_instruction "^[ldsw]+x?c1$|^l[du]xc1$|^s[du]xc1$|^m[tf]h?c1$|^[ct][tf]c1$|^bc1|^mov[ft]$|\\.(s|d|ps|w|l)$")

function(count_fp program result)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${program} OUTPUT_VARIABLE listing
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} could not read ${program}")
  endif()
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(found "")
  foreach(line IN LISTS lines)
    # "  400190:	ldc1	$f0,8(sp)": the mnemonic follows the address.
    if(line MATCHES "^ *[0-9a-f]+:\t([a-z0-9.]+)")
      if(CMAKE_MATCH_1 MATCHES "${fp_instruction}")
        list(APPEND found "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

count_fp(${REFERENCE} reference)
list(LENGTH reference in_reference)
if(in_reference EQUAL 0)
  message(FATAL_ERROR "no floating-point instruction found in the hard-float ${REFERENCE}: the check is blind")
endif()
foreach(program IN LISTS PROGRAMS)
  count_fp(${program} found)
  list(LENGTH found count)
  if(count GREATER 0)
    list(REMOVE_DUPLICATES found)
    message(FATAL_ERROR "${program} holds ${count} floating-point instructions (${found})")
  endif()
  message(STATUS "${program}: no floating-point instruction (the hard-float reference has ${in_reference})")
endforeach()
