/*
 * read_all.h - what the tests' child processes write: everything on a
 * descriptor up to its end, for the helpers that run a script or a tool
 * and keep its standard output.
 */
#ifndef XMEL_TEST_READ_ALL_H
#define XMEL_TEST_READ_ALL_H

#include <unistd.h>

#include <string>

namespace xmeltest {

/* Reads fd to its end and closes it. */
inline std::string ReadAllAndClose(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

}  // namespace xmeltest

#endif
