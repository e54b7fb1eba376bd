# Wrapping malloc lets the target make chosen node allocations fail; the
# module's objects are linked in directly so that the wrapping sees its calls
# in shared-library builds too.
compkit_add_fuzzer(ravlin
  SOURCE ravlin.cpp
  LINK $<TARGET_OBJECTS:compkit_ravlin> compkit::ravlin -Wl,--wrap=malloc)
