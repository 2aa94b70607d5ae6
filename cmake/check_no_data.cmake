# Fails when the bootloader's ELF has initialised data: its HEX carries .text only, so
# variables with initial values would start with whatever RAM held. Run with
# -DSIZE=avr-size -DELF=file.elf.
execute_process(COMMAND ${SIZE} -A ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SIZE} could not read ${ELF}")
endif()
if(NOT sections MATCHES "\n\\.text +[0-9]+")
  message(FATAL_ERROR "${ELF}: no .text section in what ${SIZE} lists")
endif()
if(sections MATCHES "\n\\.data +([0-9]+)" AND NOT CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "${ELF} has ${CMAKE_MATCH_1} bytes of initialised data (.data); "
    "the bootloader's HEX carries .text only, so give its variables no initial values")
endif()
