/*
 * Carries the choices for one synchronisation run: the unread switch and the cases to go through.
 */
#pragma once
#include <string>
#include <vector>

namespace quorvane::citius {
struct SyncCaseOptions {
  std::string case_id;
  std::string court_case_number;
  std::vector<std::string> known_references;
};
struct SyncOptions {
  bool fetch_unread = false;
  std::vector<SyncCaseOptions> cases;
};
}  // namespace quorvane::citius
