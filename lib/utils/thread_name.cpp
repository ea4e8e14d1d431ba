#include "utils/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace vantrel::utils {

void setThreadName(const char* name) {
    if (!name) return;
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

}  // namespace vantrel::utils
