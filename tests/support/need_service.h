/*
 * need_service.h - how a test that needs a real component (the Dovecot,
 * the Secret Service, the X server, the sound server, a tool) says so:
 * it skips without it, and fails instead where the run demands every
 * service (XMEL_REQUIRE_SERVICES=1, as in CI and scripts/test.sh).
 */
#ifndef XMEL_TEST_NEED_SERVICE_H
#define XMEL_TEST_NEED_SERVICE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace xmeltest {

/* Whether this run demands every real service. */
inline bool ServicesRequired() {
    const char* v = std::getenv("XMEL_REQUIRE_SERVICES");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace xmeltest

#define XMEL_NEED_SERVICE(present, why)                          \
    do {                                                         \
        if (!(present)) {                                        \
            if (::xmeltest::ServicesRequired()) FAIL() << (why); \
            GTEST_SKIP() << (why);                               \
        }                                                        \
    } while (0)

/* The private display of scripts/with-x.sh. */
#define XMEL_NEED_X()                                                    \
    XMEL_NEED_SERVICE(std::getenv("XMEL_X11") && std::getenv("DISPLAY"), \
                      "needs the X server of scripts/with-x.sh (XMEL_X11 and DISPLAY are not set)")

#endif
