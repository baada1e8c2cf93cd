#include "src/catalogue.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/regular_file.h"
#include "platform/stream_write.h"

namespace printer_link {

namespace {

// A std::string of UTF-8 as a path, and back, on every OS: path::string()
// would use the ANSI code page on Windows, and can throw outside it.
std::filesystem::path Utf8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string LoadProgramMessageFile(const std::string& working_directory,
                                   int err_fd) {
  std::filesystem::path path;
  if (!working_directory.empty()) path = Utf8Path(working_directory);
  path /= "resources";
  path /= "program_messages.json";
  path = path.lexically_normal();

  // The catalogue is read whole into memory, like a G-code file.
  std::FILE* file =
      OpenRegularFile(PathUtf8(path), LargestReadableFile(PhysicalMemoryBytes()));
  std::string text;
  bool failed = file == nullptr;
  if (file != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    failed = std::ferror(file) != 0;
    std::fclose(file);
  }
  if (failed) {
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
  return LoadProgramMessageFile(PathUtf8(cwd), 2);
}

}  // namespace printer_link
