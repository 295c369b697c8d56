/*
 * FUZZ_CHECK evaluates a condition; when it is false, it prints the condition text, the file, the
 * line and a message to stderr and aborts, so the fuzzer keeps the failing input.
 */
#pragma once

// A failed property aborts with its text, so libFuzzer records the input.

#include <cstdio>
#include <cstdlib>

// The do/while(false) wrapper makes the macro a single statement, so it can follow an unbraced if
// and still take a semicolon.
#define FUZZ_CHECK(condition, what)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "property failed: %s (%s:%d): %s\n", #condition, __FILE__, __LINE__, what); \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
