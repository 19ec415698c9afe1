/* examples/hello.c -- the smallest ZovML program: no server needed.
 *
 * Attaches the library with one channel, prints the library's version, checks an address
 * and Base64-encodes a text, then releases the library. Build it against an installed ZovML:
 *
 *   cc hello.c $(pkg-config --cflags --libs zovml) -o hello
 *
 * or with CMake: find_package(zovml REQUIRED) and target_link_libraries(hello zovml::zovml).
 */
#include <stdio.h>
#include <string.h>

#include <zovml.h>

int main(void)
{
    char text[256];
    char encoded[128];
    const char *address = "<alice@localhost>";
    int32_t rc;

    rc = ZovAttach(1);
    if (rc != ZOV_ATTACH_OK) {
        printf("ZovAttach failed: %d\n", (int)rc);
        return 1;
    }
    printf("ZovML version %d, build %d\n", (int)ZovStatistics(0, ZOV_STAT_VERSION),
           (int)ZovStatistics(0, ZOV_STAT_BUILD));

    rc = ZovVerifyFormat(address);
    if (rc == 1) {
        printf("%s is a well-formed address\n", address);
    } else {
        ZovErrorText(0, rc, text, (int32_t)sizeof text);
        printf("%s: %s\n", address, text);
    }

    rc = ZovEncodeBuffer("Hello, world", encoded, 12);
    printf("Base64 of \"Hello, world\": %.*s", (int)rc, encoded);

    ZovRelease();
    return 0;
}
