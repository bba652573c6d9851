#pragma once
// A file descriptor owned by one object: closed when the object goes, or
// earlier by close(), whose result the caller can check (a close can report
// a failed write).

#include <unistd.h>

namespace hostdesk::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // close()'s result (0, or -1 with errno set); 0 when nothing was open.
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace hostdesk::platform
