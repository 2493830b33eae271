// Validation of built documents against a WCTP DTD with xmllint, on a temporary file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace wctp::testing {

/// True when the build found an xmllint to validate with.
inline bool haveXmllint() {
  return std::string_view(WCTP_XMLLINT).size() > 0;
}

/// The DTD file of the tests' data named dtdName ("wctp-dtd-v1r2").
inline std::string dtdFile(std::string_view dtdName) {
  return std::string(WCTP_DTD_DIR) + "/" + std::string(dtdName) + ".dtd";
}

/// Success when xmllint finds document valid against the DTD in dtdPath; its complaints
/// otherwise. Nothing is fetched.
inline ::testing::AssertionResult validAgainstDtdFile(const std::string& document,
                                                      const std::string& dtdPath) {
  std::string path = (std::filesystem::temp_directory_path() / "wctp-dtd-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return ::testing::AssertionFailure() << "cannot create a temporary file";
  const bool written =
      write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
  close(fd);

  const std::string command = std::string(WCTP_XMLLINT) + " --noout --nonet --dtdvalid '" +
                              dtdPath + "' '" + path + "' 2>&1";
  std::string complaints;
  int status = -1;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) complaints += buffer;
    status = pclose(pipe);
  }
  std::filesystem::remove(path);
  if (written && status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "xmllint status " << status << ":\n"
                                       << complaints << "\n--- document ---\n"
                                       << document;
}

/// Success when xmllint finds document valid against the WCTP 1.0 DTD.
inline ::testing::AssertionResult validAgainstDtd(const std::string& document) {
  return validAgainstDtdFile(document, WCTP_DTD_PATH);
}

}  // namespace wctp::testing
