#pragma once
// The import of the lawyer's active cases: the "citius-import" events and the run of
// `citius_import_active_processes` (sign in, walk the whole case tree, report each process
// with its lawyers' e-mail addresses).
#include "citius/client.hpp"
#include "citius/state.hpp"
#include "common/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::shell {
class App;
}
namespace quorvane::platform {
class CredentialStore;
}

namespace quorvane::citius {

namespace import_event {
struct Started {};
struct Process {
  std::string court_case_number;
  std::string label;
  std::vector<std::string> lawyer_emails;
};
struct Warning {
  std::optional<std::string> court_case_number;
  std::string message;
};
struct Error {
  std::optional<std::string> court_case_number;
  std::string message;
};
struct Done {
  std::uint32_t processes_emitted = 0;
};
}  // namespace import_event

using CitiusImportEvent = std::variant<import_event::Started, import_event::Process, import_event::Warning,
                                       import_event::Error, import_event::Done>;

// One object: "type" first, then the kind's keys in their order; absent values left out.
common::Json citius_import_event_json(const CitiusImportEvent& event);

// Sends "citius-import" to every web view; a failed send is logged (warn) and otherwise ignored.
void emit_citius_import(shell::App& app, CitiusImportEvent event);

// The import with the locked client: from "started" to "done".
CitiusResult<void> run_import(shell::App& app, CitiusClient& client, platform::CredentialStore& store);

// Takes the portal lock for the whole import.
CitiusResult<void> citius_import_active_processes(shell::App& app, commands::CitiusState& state,
                                                  platform::CredentialStore& store);

}  // namespace quorvane::citius
