#pragma once

#include <cstdio>
#include <cstdlib>

// A property of the code under test that an input broke: reported, then the run aborts so that
// the fuzzer keeps the input (asserts are compiled out of optimised builds).
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
