#pragma once
// Captures what this process writes to standard error (file descriptor 2)
// while the object lives.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures/temp_dir.h"

namespace entry_test {

class StderrCapture {
public:
    StderrCapture() : path_(dir_ / "stderr.txt") {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }

    // Stops capturing and returns everything captured.
    std::string finish() {
        restore();
        return fixtures::readFile(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    fixtures::TempDir dir_;
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace entry_test
