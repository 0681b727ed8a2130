/*
 * Copies the command line into strings and hands them to quorvane::run, which never returns.
 */
#include "app/run.hpp"

#include <string>
#include <vector>

using namespace quorvane;

namespace {
[[noreturn]] void app_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  quorvane::run(std::move(args));
}
}  // namespace

int main(int argc, char** argv) { app_main(argc, argv); }
