#include "output_file.h"

#include <cerrno>
#include <cstring>

#include "progress.h"

namespace motorcal::tool {

Output::~Output() {
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

bool Output::open(const std::string& path) {
  path_ = path.empty() ? "-" : path;
  if (path_ == "-") {
    file_ = stdout;
    return true;
  }
  file_ = std::fopen(path_.c_str(), "wb");
  if (file_ == nullptr) {
    print_error("cannot write " + path_ + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

void Output::write(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
    failed_ = true;
}

bool Output::flush() {
  if (std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

bool Output::close() {
  bool ok = flush() && std::ferror(file_) == 0;
  const int error = errno;
  if (file_ != stdout) {
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
  }
  if (!ok)
    print_error("cannot write " + std::string(path_ == "-" ? "standard output" : path_) + ": " +
                std::strerror(error));
  return ok;
}

}  // namespace motorcal::tool
