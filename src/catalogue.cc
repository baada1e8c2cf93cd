#include "src/catalogue.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/stream_write.h"

namespace printer_link {

std::string LoadProgramMessageFile(const std::string& working_directory,
                                   int err_fd) {
  std::filesystem::path path;
  if (!working_directory.empty()) path = working_directory;
  path /= "resources";
  path /= "program_messages.json";
  path = path.lexically_normal();

  std::ifstream in(path, std::ios::binary);
  std::string text;
  // istream::read turns a read error (a directory, say) into badbit, where
  // reading through the stream buffer directly would throw.
  char buf[4096];
  while (in && in.read(buf, sizeof buf)) text.append(buf, sizeof buf);
  if (in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  if (!in.is_open() || in.bad()) {
    // The host reads this as it stands; it carries no line feed.
    WriteToStream(err_fd, "program_messages.json could not be found.");
  }
  return text;
}

std::string GetProgramMessageFile() {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) {
    WriteToStream(2, "Could not get the working directory path from the OS\n");
    cwd.clear();
  }
  return LoadProgramMessageFile(cwd.string(), 2);
}

}  // namespace printer_link
