#include "toolkit/fs/helpers.h"

namespace toolkit::fs {

LineScanner::LineScanner(int fd) : fd_(fd) {}
LineScanner::~LineScanner() {}
bool LineScanner::Next(std::string_view*) {
  return false;
}
bool LineScanner::fill() {
  return false;
}
int64_t LineScanner::countBlock() {
  return -1;
}

}  // namespace toolkit::fs
