#include "platform/open_file_limit.h"

#include <sys/resource.h>

namespace printer_link {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  // Some systems refuse an unlimited soft limit; the old one then stays.
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace printer_link
