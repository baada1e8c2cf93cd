/*
 * An empty body lets callers skip any platform check.
 */
#include "platform/open_file_limit.h"

namespace printer_link {

void RaiseOpenFileLimit() {}

}  // namespace printer_link
