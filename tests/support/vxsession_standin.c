// SPDX-License-Identifier: Apache-2.0
/* Stand-in for the thin-client session library. Its answers come from the environment:
 * STANDIN_TERMINAL_ID and STANDIN_DEVROOT; an unset variable makes the entry point fail. */
#include <stdlib.h>
#include <string.h>

static int answer(const char* variable, char** out) {
    const char* value = getenv(variable);
    if (value == NULL || out == NULL) return 1;
    *out = strdup(value);
    return *out == NULL ? 1 : 0;
}

__attribute__((visibility("default"))) int vx_getTerminalId(char** out) {
    return answer("STANDIN_TERMINAL_ID", out);
}

__attribute__((visibility("default"))) int vx_getDevRoot(char** out) {
    return answer("STANDIN_DEVROOT", out);
}
