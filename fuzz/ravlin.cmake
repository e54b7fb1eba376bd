# Wrapping malloc lets the target make chosen node allocations fail.
compkit_add_fuzzer(ravlin
  SOURCE ravlin.cpp
  LINK compkit::ravlin -Wl,--wrap=malloc)
