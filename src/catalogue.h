// Loading of the message catalogue resources/program_messages.json.
#ifndef PRINTER_LINK_SRC_CATALOGUE_H_
#define PRINTER_LINK_SRC_CATALOGUE_H_

#include <string>

namespace printer_link {

// The catalogue under the working directory, as text; nothing reads its
// content, so it is kept as read and never parsed. Never fails: a missing
// working directory or file is reported on standard error and yields what
// could be read.
std::string GetProgramMessageFile();

// The same, with the working directory given; empty means "unknown", which
// leaves a relative path. Messages go to `err_fd`.
std::string LoadProgramMessageFile(const std::string& working_directory,
                                   int err_fd);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_CATALOGUE_H_
